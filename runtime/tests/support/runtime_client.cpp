/*
 * Wraps the runtime's RPC methods for tests: the helpers go through result(), which goes through
 * call(), where the transport is picked and the reply parsed. Failures come back as values, such
 * as a null Json or an empty string, so callers have to check what they get. SessionWorld::start()
 * chains the steps a session test needs, each relying on the one before.
 */
#include "support/runtime_client.hpp"

#include "support/socket_rpc.hpp"
#include "support/ssh_login.hpp"

#include <thread>

namespace kvtest {

namespace {

// Has the shape of a runtime error reply, so errorOf() reads transport and parse failures the same
// way.
kv::Json testError(const std::string& message) { return {{"error", {{"code", "TEST"}, {"message", message}}}}; }

}  // namespace

kv::Json RuntimeClient::call(const std::string& method, const kv::Json& params, const std::string& actor,
                             const std::string& client) {
  kv::Json body = {{"method", method}, {"params", params}};
  std::string reply;
  if (socketClient_) {
    auto r = socketRPC(socket_, body.dump(), actor, client);
    if (!r) return testError(r.error().text());
    reply = std::move(*r);
  } else {
    std::vector<std::string> headers;
    if (!client.empty()) headers.push_back("X-Pelkin-Client: " + client);
    reply = rpc(socket_, actor, body.dump(), headers).body;
  }
  // With curl nothing checks the transfer itself; a reply that is not JSON surfaces here as a TEST
  // error with the raw text in it.
  auto parsed = kv::parseJSON(reply);
  return parsed ? *parsed : testError("unparsable reply: " + reply);
}

// Drops the error of a failed call and gives null; use call() with errorOf() when the reason
// matters.
kv::Json RuntimeClient::result(const std::string& method, const kv::Json& params, const std::string& actor,
                               const std::string& client) {
  kv::Json r = call(method, params, actor, client);
  return r.contains("result") ? r["result"] : kv::Json();
}

std::string RuntimeClient::errorOf(const kv::Json& reply) {
  if (!reply.contains("error")) return "";
  return reply["error"]["code"].get<std::string>() + " " + reply["error"]["message"].get<std::string>();
}

std::string RuntimeClient::addFixtureConnection(const SshPeer& f, const std::string& name) {
  kv::Json c = result("connection.upsert", {{"name", name}, {"host", f.host}, {"port", f.port}, {"user", f.keyUser},
                                            {"keyPath", f.keyPath}});
  return c.is_object() ? c["id"].get<std::string>() : "";
}

// The fingerprint sent is the shared fixture's, whatever connection the id names. Gives "" when
// the call fails.
std::string RuntimeClient::openSession(const std::string& connectionId, int cols, int rows) {
  kv::Json r = result("session.open", {{"connectionId", connectionId}, {"cols", cols}, {"rows", rows},
                                       {"trustFingerprint", hostFingerprint(SshdFixture::shared())}});
  return r.is_object() ? r["id"].get<std::string>() : "";
}

kv::Json RuntimeClient::waitOperation(const std::string& operationId, std::chrono::milliseconds limit) {
  kv::Json op;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Asks at least once, even with a limit of zero. A failed call ends the loop with null, while a
  // timeout returns a record that is still pending or running.
  do {
    op = result("operation.get", {{"operationId", operationId}});
    if (!op.is_object() || (op["status"] != "running" && op["status"] != "pending")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return op;
}

// The cursor is moved past everything read, so a following call carries on from there; text that
// arrived behind the match is in this return value and is not read again. A timeout returns the
// text too, so callers must check it themselves.
std::string RuntimeClient::readUntil(const std::string& sessionId, int64_t& cursor,
                                     const std::function<bool(const std::string&)>& done,
                                     std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    kv::Json r = result("session.read", {{"sessionId", sessionId}, {"cursor", cursor}});
    if (!r.is_object()) break;
    text += r["data"].get<std::string>();
    cursor = r["cursor"].get<int64_t>();
    if (done(text)) return text;
    // A closed session can still have output to hand over, so only a read that brings nothing ends
    // the loop.
    if (r["status"] == "closed" && r["data"].get<std::string>().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

std::string SessionWorld::start() {
  if (!SshdFixture::shared().ok()) return SshdFixture::shared().error();
  rt = std::make_unique<RuntimeProcess>(tmp / "data");
  if (!rt->waitReady()) return "runtime did not start: " + rt->child().stderrText();
  c = std::make_unique<RuntimeClient>(rt->socket());
  session = c->openSession(c->addFixtureConnection(SshdFixture::shared()));
  return session.empty() ? "no session opened" : "";
}

}  // namespace kvtest
