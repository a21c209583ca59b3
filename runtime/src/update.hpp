// The update handshake's state: a token handed to the desktop's updater, its expiry, and whether
// the service was asked to stop for the update. Guarded by the server's workGate.
#pragma once

#include <chrono>
#include <string>

namespace kv {

struct UpdateState {
  std::string token;                             // empty when no update is prepared
  std::chrono::steady_clock::time_point expires;  // the token blocks calls until then
  bool shutdown = false;                         // update.shutdown succeeded
};

}  // namespace kv
