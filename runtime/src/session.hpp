// An interactive SSH terminal on a saved connection. The fields that the dispatcher and the
// update handshake read are here; the terminal itself is opened by session.open.
#pragma once

#include "src/types.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace kv {

class Session {
 public:
  // The session's own lock: taken after the server's `mu` when both are needed.
  mutable std::mutex mu;
  SessionInfo info;        // guarded by mu
  Connection conn;         // set once at open
  uint64_t closedOrder = 0;  // guarded by the server's mu and this mu

  // A copy of the public record, taken under the session's lock.
  SessionInfo snapshot() const {
    std::lock_guard<std::mutex> lk(mu);
    return info;
  }
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace kv
