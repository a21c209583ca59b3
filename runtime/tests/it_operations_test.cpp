// Agent operations under the session's policy, against the real sshd fixture.
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kvtest;
using kv::Json;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class OperationsTest : public ::testing::Test, protected SessionWorld {
 protected:
  void SetUp() override { ASSERT_EQ(start(), ""); }
  Json run(const std::string& command, const std::string& actor = "mcp", int timeout = 0,
           const std::string& client = "agent-1") {
    return c->call("operation.run", {{"sessionId", session}, {"command", command}, {"timeoutSeconds", timeout}}, actor,
                   client);
  }
  // Waits until the operation has left "pending"/"running".
  Json waitFinished(const std::string& id) { return c->waitOperation(id); }
  void policy(const std::string& p) {
    EXPECT_EQ(c->errorOf(c->call("session.policy", {{"sessionId", session}, {"policy", p}})), "");
  }

};

}  // namespace

TEST_F(OperationsTest, AskWaitsForApprovalOrDenial) {
  Json pending = run("echo approved-output");
  ASSERT_TRUE(pending.contains("result")) << pending.dump();
  EXPECT_EQ(pending["result"]["status"], "pending");
  std::string id = pending["result"]["id"];
  EXPECT_EQ(id.size(), 27u);
  EXPECT_EQ(c->errorOf(run("echo second")), "SESSION_BUSY This session already has an active or pending operation");
  EXPECT_EQ(c->errorOf(c->call("operation.approve", {{"operationId", id}, {"allow", true}}, "mcp", "agent-1")),
            "FORBIDDEN This method is not exposed to MCP");

  Json approved = c->result("operation.approve", {{"operationId", id}, {"allow", true}});
  EXPECT_EQ(approved["status"], "running");
  Json done = waitFinished(id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["exitCode"], 0);
  EXPECT_TRUE(has(done["output"], "approved-output"));
  EXPECT_EQ(c->errorOf(c->call("operation.approve", {{"operationId", id}, {"allow", true}})),
            "INVALID_STATE This operation is no longer waiting for approval");

  std::string denied = run("echo never")["result"]["id"];
  Json cancelled = c->result("operation.approve", {{"operationId", denied}, {"allow", false}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_FALSE(cancelled.contains("exitCode"));

  // The user's own commands never wait, whatever the policy.
  EXPECT_EQ(run("true", "human")["result"]["status"], "running");
}

TEST_F(OperationsTest, OutcomesOfCommands) {
  policy("auto");
  struct Case { std::string command; std::string status; int exitCode; } cases[] = {
      {"echo ok", "completed", 0},
      {"exit 2", "failed", 2},
      {"kill -9 $$", "failed", 137},
  };
  for (auto& c_ : cases) {
    Json r = run(c_.command);
    ASSERT_EQ(r["result"]["status"], "running") << c_.command << " " << r.dump();
    Json op = waitFinished(r["result"]["id"]);
    EXPECT_EQ(op["status"], c_.status) << c_.command;
    EXPECT_EQ(op["exitCode"], c_.exitCode) << c_.command;
    if (c_.status == "failed") {
      EXPECT_EQ(op["error"], "Remote command failed");
    }
  }

  auto t0 = std::chrono::steady_clock::now();
  Json slow = run("sleep 30", "mcp", 1);
  Json op = waitFinished(slow["result"]["id"]);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(op["status"], "cancelled");
  EXPECT_EQ(op["error"], "Operation timed out");
  EXPECT_FALSE(op.contains("exitCode"));

  // The terminal shows the agent's command between its banners, control characters made visible.
  Json esc = run("printf 'x\\n' # \x1b[31mred");
  waitFinished(esc["result"]["id"]);
  int64_t cursor = 0;
  std::string term = c->readUntil(session, cursor, [](const std::string& t) { return has(t, "# ^[[31mred"); });
  EXPECT_TRUE(has(term, "[Kestrelvane agent · isolated SSH exec, not the interactive shell]\r\n$ echo ok\r\n"));
  EXPECT_TRUE(has(term, "\r\n[Kestrelvane: operation cancelled]\r\n"));
  EXPECT_TRUE(has(term, "# ^[[31mred"));
  EXPECT_FALSE(has(term, "\x1b[31m"));

  EXPECT_EQ(c->errorOf(run("")), "INVALID_COMMAND Provide a UTF-8 command of 1–16384 bytes");
  EXPECT_EQ(c->errorOf(run("   ")), "INVALID_COMMAND Provide a UTF-8 command of 1–16384 bytes");
  EXPECT_EQ(c->errorOf(run(std::string(16385, 'a'))), "INVALID_COMMAND Provide a UTF-8 command of 1–16384 bytes");
  EXPECT_EQ(c->errorOf(run("true", "mcp", 601)), "INVALID_PARAMS Operation timeout must be between 1 and 600 seconds");
  EXPECT_EQ(c->errorOf(run("true", "mcp", -1)), "INVALID_PARAMS Operation timeout must be between 1 and 600 seconds");
}

TEST_F(OperationsTest, OwnershipControlAndPolicy) {
  policy("auto");
  Json r = run("sleep 60; echo late");
  std::string id = r["result"]["id"];
  EXPECT_EQ(c->errorOf(c->call("operation.get", {{"operationId", id}}, "mcp", "agent-2")),
            "FORBIDDEN An MCP client can inspect only its own operations");
  EXPECT_EQ(c->errorOf(c->call("operation.interrupt", {{"operationId", id}}, "mcp", "agent-2")),
            "FORBIDDEN An MCP client can interrupt only its own operations");
  EXPECT_EQ(c->errorOf(c->call("operation.get", {{"operationId", id}}, "mcp", "agent-1")), "");
  EXPECT_EQ(c->errorOf(c->call("session.write", {{"sessionId", session}, {"data", "x"}})),
            "AGENT_CONTROL Take over before typing into this session");
  Json info = c->result("session.list")[0];
  EXPECT_EQ(info["control"], "agent");

  Json interrupted = c->result("operation.interrupt", {{"operationId", id}}, "mcp", "agent-1");
  EXPECT_EQ(interrupted["status"], "cancelled");
  EXPECT_EQ(c->result("session.list")[0]["control"], "human");
  EXPECT_EQ(c->errorOf(c->call("session.write", {{"sessionId", session}, {"data", "\n"}})), "");

  // Choosing "denied" cancels what is waiting and refuses the agent from then on.
  policy("ask");
  std::string waiting = run("echo pending")["result"]["id"];
  Json denied = c->result("session.policy", {{"sessionId", session}, {"policy", "denied"}, {"readAllowed", true}});
  EXPECT_EQ(denied["policy"], "denied");
  EXPECT_EQ(denied["readAllowed"], false);
  EXPECT_EQ(c->result("operation.get", {{"operationId", waiting}})["status"], "cancelled");
  EXPECT_EQ(c->errorOf(run("echo again")), "PERMISSION_DENIED Agent access is denied for this session");
  EXPECT_EQ(c->errorOf(c->call("session.policy", {{"sessionId", session}, {"policy", "never"}})),
            "INVALID_PARAMS Policy must be ask, auto or denied");

  Json taken = c->result("session.takeover", {{"sessionId", session}, {"deny", false}});
  EXPECT_EQ(taken["control"], "human");
  EXPECT_EQ(taken["policy"], "denied");

  // Newest first; with and without output.
  Json all = c->result("operation.list");
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], waiting);
  EXPECT_EQ(all[1]["id"], id);
  Json bare = c->result("operation.list", {{"includeOutput", false}});
  for (auto& op : bare) EXPECT_FALSE(op.contains("output"));
  EXPECT_EQ(c->errorOf(c->call("operation.get", {{"operationId", "op_nope"}})), "NOT_FOUND Operation not found");
}

TEST_F(OperationsTest, ClosingTheSessionCancelsItsOperations) {
  std::string id = run("echo wait")["result"]["id"];
  EXPECT_EQ(c->errorOf(c->call("session.close", {{"sessionId", session}})), "");
  EXPECT_EQ(c->result("operation.get", {{"operationId", id}})["status"], "cancelled");
  EXPECT_EQ(c->errorOf(c->call("operation.approve", {{"operationId", id}, {"allow", true}})),
            "INVALID_STATE This operation is no longer waiting for approval");
  EXPECT_EQ(c->errorOf(run("true", "human")), "SESSION_CLOSED The SSH session is closed");
}
