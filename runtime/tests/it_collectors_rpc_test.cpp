// Collectors, health checks and presets as clients reach them: through the socket, on a session
// of the real sshd fixture.
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kvtest;
using kv::Json;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// GoogleTest builds a new fixture object for each test, so every test starts a world and session
// of its own. start() returns an error text, and comparing it with "" stops the test before its
// body while showing the reason.
class CollectorsRpcTest : public ::testing::Test, protected SessionWorld {
 protected:
  void SetUp() override { ASSERT_EQ(start(), ""); }
  // Waits only for an operation that is still running or pending. A reply that is not an object,
  // or an operation that has already ended, is handed back as it is, so the caller's status check
  // shows it.
  Json finished(const Json& op) {
    if (!op.is_object() || (op["status"] != "running" && op["status"] != "pending")) return op;
    return c->waitOperation(op["id"]);
  }

};

}  // namespace

TEST_F(CollectorsRpcTest, MetricsNetworkAndHealthThroughTheSocket) {
  Json m = c->result("metrics.get", {{"sessionId", session}});
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m["available"], true) << m.dump();
  // awk prints the figure in kB with a newline, which stoll ignores; 16384 becomes "16777216\n",
  // and the other side gets the same newline.
  std::string kib = run({"sh", "-c", "awk '/^MemTotal:/ {print $2}' /proc/meminfo"}).out;
  std::string memTotal = std::to_string(std::stoll(kib) * 1024) + "\n";
  EXPECT_EQ(std::to_string(m["memoryTotal"].get<int64_t>()) + "\n", memTotal);
  Json n = c->result("network.get", {{"sessionId", session}});
  EXPECT_TRUE(has(n.value("ports", ""), ":" + std::to_string(SshdFixture::shared().port))) << n.dump();
  EXPECT_EQ(c->errorOf(c->call("metrics.get", {{"sessionId", session}}, "mcp", "a")),
            "FORBIDDEN This method is not exposed to MCP");

  Json checks = Json::array();
  // Thirteen checks are one more than the limit, so the whole request is refused.
  for (int i = 0; i < 13; ++i) checks.push_back({{"id", "c" + std::to_string(i)}, {"kind", "service"}, {"target", "ssh"}});
  EXPECT_EQ(c->errorOf(c->call("health.get", {{"sessionId", session}, {"checks", checks}})),
            "LIMIT_EXCEEDED At most 12 health checks can be attached to a server");
  Json empty = c->result("health.get", {{"sessionId", session}, {"checks", Json::array()}});
  EXPECT_EQ(empty["checks"], Json::array());
  // A target that cannot be reached is a result with a status of its own, not an RPC error.
  Json unreachable = c->result("health.get", {{"sessionId", session},
      {"checks", {{{"id", "web"}, {"kind", "certificate"}, {"target", "https://127.0.0.1:1/"}}}}});
  ASSERT_TRUE(unreachable.is_object());
  EXPECT_EQ(unreachable["checks"][0]["status"], "unknown") << unreachable.dump();
}

TEST_F(CollectorsRpcTest, PresetsPrepareAndRun) {
  Json list = c->result("preset.list", Json::object(), "mcp", "a");
  // The exact count and the first id pin the catalogue and its order, so adding or removing a
  // preset means changing this number.
  ASSERT_EQ(list.size(), 35u);
  EXPECT_EQ(list[0]["id"], "remna-panel-prepare");
  EXPECT_EQ(c->errorOf(c->call("preset.prepare", {{"id", "nope"}})), "NOT_FOUND Preset not found");

  // A read-only diagnostic runs to completion as the user's operation.
  Json prepared = c->result("preset.prepare", {{"id", "diagnostics-overview"}, {"parameters", Json::object()}});
  ASSERT_TRUE(prepared.is_object());
  Json op = finished(c->result("operation.run", {{"sessionId", session}, {"command", prepared["command"]},
                                                  {"timeoutSeconds", prepared["timeoutSeconds"]}}));
  EXPECT_EQ(op["status"], "completed") << op.dump().substr(0, 2000);

  // A root-only preset stops at its guard for a non-root login.
  Json rootOnly = c->result("preset.prepare", {{"id", "nginx-check-reload"}, {"parameters", Json::object()}});
  ASSERT_TRUE(rootOnly.is_object());
  EXPECT_EQ(rootOnly["requiresRoot"], true);
  op = finished(c->result("operation.run", {{"sessionId", session}, {"command", rootOnly["command"]}}));
  EXPECT_EQ(op["status"], "failed");
  // The status alone could come from another failure of the command; the text proves that the
  // guard ended it.
  EXPECT_TRUE(has(op.value("output", ""), "Нужна SSH-сессия root. Сценарий не запрашивает и не сохраняет пароль sudo."))
      << op.dump();
}
