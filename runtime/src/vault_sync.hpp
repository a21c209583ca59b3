// The vault's two-way sync with the service's copy at /v1/vault, the import of the saved
// connections' key files, and the background loop's vault step. Caller holds cloudMu, not mu.
#pragma once

#include "base/errors.hpp"
#include "src/vault_store.hpp"

#include <vector>

namespace kv {

class Server;

// The service's copy, checked: its revision and, when it has one, its envelope.
Result<VaultRemote> getRemoteVault(Server& s);
// At most four GET/PUT rounds; the loaded vault, unlocked, takes the agreed records.
Err syncVault(Server& s);
// The records with the key files of the saved connections added; takes mu twice.
Result<std::vector<vaultRecord>> importVaultKeys(Server& s, const std::vector<vaultRecord>& records);
// The credential vault's step of a background pass: an enabled, unlocked vault is synced, and a
// failure other than a disabled or locked vault noted as the cloud's error.
void backgroundVaultSyncLocked(Server& s);

}  // namespace kv
