// Reaches into a Server's credential vault for tests that look at what a client cannot see: the
// vault object itself, to check its key bytes after a lock or a close.
#pragma once

#include "src/server.hpp"
#include "src/cloud_state.hpp"
#include "src/vault_state.hpp"

namespace kv {

class VaultTestAccess {
 public:
  static std::shared_ptr<credentialVault> vault(Server& s) {
    std::lock_guard<std::mutex> lk(s.cloud().mu);
    return s.vault().loaded;
  }
};

}  // namespace kv
