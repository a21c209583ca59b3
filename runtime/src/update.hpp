// The update handshake: a token handed to the desktop's updater, its expiry, and whether the
// service was asked to stop for the update. Its methods are in update_rpc.hpp.
#pragma once

#include <chrono>
#include <string>

namespace kv {

// Guarded by the server's workGate (update.* takes it with try_lock only).
struct UpdateState {
  std::string token;                             // empty when no update is prepared
  std::chrono::steady_clock::time_point expires;  // the token blocks calls until then
  bool shutdown = false;                         // update.shutdown succeeded
};

// A prepared token still in force, or the shutdown granted: other calls wait. Caller holds
// workGate for reading.
bool updateBlocksCalls(const UpdateState& update);

}  // namespace kv
