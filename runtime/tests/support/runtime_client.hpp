// Calling a running runtime's RPC methods through curl, with parsed replies.
#pragma once

#include "base/json.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kvtest {

class RuntimeClient {
 public:
  explicit RuntimeClient(const std::string& socket) : socket_(socket) {}
  // From now on calls go as the desktop sends them (the platform's socket client, one request per
  // fresh connection) instead of through curl: for tests that make thousands of calls.
  void useSocketClient() { socketClient_ = true; }
  // The whole reply body, parsed ({"result":…} or {"error":…}).
  kv::Json call(const std::string& method, const kv::Json& params = kv::Json::object(),
                const std::string& actor = "human", const std::string& client = "");
  kv::Json result(const std::string& method, const kv::Json& params = kv::Json::object(),
                  const std::string& actor = "human", const std::string& client = "");
  // "CODE message" of an error reply, or "" for a result.
  std::string errorOf(const kv::Json& reply);

  // Saves the fixture's key login as a connection and opens a trusted session on it.
  std::string addFixtureConnection(const SshPeer& f, const std::string& name = "fixture");
  std::string openSession(const std::string& connectionId, int cols = 0, int rows = 0);
  // Reads the session from `cursor` until `done` holds for the text read so far, or the time is up.
  std::string readUntil(const std::string& sessionId, int64_t& cursor, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Polls operation.get until the operation has left "pending" and "running", or the time is up;
  // the last record read.
  kv::Json waitOperation(const std::string& operationId, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::string socket_;
  bool socketClient_ = false;
};

// A runtime in a temporary folder with a trusted session open on the shared fixture server.
struct SessionWorld {
  TempDir tmp;
  std::unique_ptr<RuntimeProcess> rt;
  std::unique_ptr<RuntimeClient> c;
  std::string session;
  // Empty when everything is up, else what failed.
  std::string start();
};

}  // namespace kvtest
