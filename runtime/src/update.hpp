// The update handshake: a token handed to the desktop's updater, its expiry, and whether the
// service was asked to stop for the update. Its rows are updateMethods() (method_rows.hpp).
#pragma once

#include <chrono>
#include <string>

namespace kv {

class Server;

// Guarded by the server's workGate (update.* takes it with try_lock only).
struct UpdateState {
  std::string token;                             // empty when no update is prepared
  std::chrono::steady_clock::time_point expires;  // the token blocks calls until then
  bool shutdown = false;                         // update.shutdown succeeded
};

// A prepared token still in force, or the shutdown granted: other calls wait. Caller holds
// workGate for reading.
bool updateBlocksCalls(const UpdateState& update);
// After update.shutdown's reply went out: asks the process to stop if the shutdown was granted.
// Takes workGate for reading.
void signalUpdateShutdown(Server& server);

}  // namespace kv
