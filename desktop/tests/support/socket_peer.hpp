// A scripted server on the user's own socket, for tests of the socket client. Tests that use it
// run under isolate.sh, so the socket folder is theirs alone.
#pragma once

#include "platform/fd.hpp"

#include <functional>
#include <string>
#include <thread>

namespace kv::desktop::test {

// The user's socket path and its folder, the folder created 0700 when missing.
std::string ownSocketPath();

// A socket bound at the user's socket path (mode 0600) and listening, unless `listen` is false.
UniqueFd bindOwnSocket(bool listen = true);

// Accepts one connection and hands it, after the request's head and body were read, to `script`.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();  // joins; the script must end by itself
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

 private:
  UniqueFd listener_;
  std::thread thread_;
};

// A whole HTTP response with a Content-Length.
std::string httpResponse(const std::string& body, int status = 200, const std::string& extraHeaders = "");
void sendAll(int fd, const std::string& bytes);

}  // namespace kv::desktop::test
