// Reaches into a Server's workspace-sync state for tests that need what a client cannot set: a
// failing file writer, a token that expired locally, the storage-blocked flag.
#pragma once

#include "src/cloud_journal.hpp"
#include "src/cloud_state.hpp"
#include "src/server.hpp"

namespace kv {

class CloudSyncTestAccess {
 public:
  static void setWriter(Server& s, CloudFileWriter write) {
    std::lock_guard<std::mutex> lk(s.cloud().mu);
    std::lock_guard<std::mutex> lkMu(s.mu);
    s.cloud().writeFile = std::move(write);
  }
  static void expireLocally(Server& s) {
    std::lock_guard<std::mutex> lk(s.cloud().mu);
    s.cloud().account.expiresAt = "2001-01-01T00:00:00Z";
  }
  static bool storageBlocked(Server& s) {
    std::lock_guard<std::mutex> lk(s.mu);
    return s.cloud().storageBlocked;
  }
};

}  // namespace kv
