// The credential vault: the key provider and the signed-in account's vault, and the
// family's store functions over them (vault_state.cpp): the load with the saved key, the save,
// sign-out's switch-off and the wipe at shutdown. The records and rules are in vault_store.hpp.
//
// Every function here runs with cloudMu held and mu not held, unless it says otherwise; the
// vault crosses into the cloud account (the signed-in user, the background loop's stop), so the
// functions take the cloud's state beside the vault's.
#pragma once

#include "base/errors.hpp"
#include "src/vault_store.hpp"

#include <memory>
#include <string>

namespace kv {

struct CloudState;
class VaultKeyProvider;

// Guarded by cloudMu (the lock order of server.hpp); the vault has no mutex of its own.
struct VaultState {
  std::shared_ptr<VaultKeyProvider> provider;  // cloudMu after construction
  std::shared_ptr<credentialVault> loaded;     // cloudMu; none until loaded for the signed-in account
};

// Writes the file's fields of `v` to its file in `dataDir`; memory is not changed.
Err saveVault(const std::string& dataDir, const credentialVault& v);
// Loads the signed-in account's vault of `dataDir` unless it is loaded, opening it with the saved
// key.
Err ensureVault(VaultState& vault, CloudState& cloud, const std::string& dataDir);
// Switches credential sync off for the signed-in account and drops the vault.
Err clearVaultAccount(VaultState& vault, const CloudState& cloud, const std::string& dataDir);
// Close's last step: the key wiped and the vault dropped. Takes cloudMu.
void closeVault(VaultState& vault, CloudState& cloud);

}  // namespace kv
