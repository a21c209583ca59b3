// The guard of every call and every local save: while a save that the cloud sync left unfinished
// is not recovered, nothing local is written. Callers ask it here, not of the cloud state.
#pragma once

#include "base/errors.hpp"

namespace kv {

class Server;

// CLOUD_STORAGE_ERROR while an interrupted local save blocks every local write; none otherwise.
// Caller holds the server's mu.
Err storageBlockedLocked(const Server& server);

}  // namespace kv
