// The vault's two-way sync with the service's copy at /v1/vault, the import of the saved
// connections' key files, and the background loop's vault step. Caller holds cloudMu, not mu.
#pragma once

#include "base/errors.hpp"
#include "src/cloud_request.hpp"
#include "src/method_rows.hpp"
#include "src/vault_store.hpp"

#include <vector>

namespace kv {

// What a sync of the vault reaches: the account and the vault (cloudMu, held by the caller) and
// the catalogue, whose saved connections' key files join the records (under the server's mu,
// taken while they are read).
using VaultSyncReach = Reach<CloudState, VaultState, CatalogState>;

// The service's copy, checked: its revision and, when it has one, its envelope.
Result<VaultRemote> getRemoteVault(const CloudReach& reach);
// At most four GET/PUT rounds; the loaded vault, unlocked, takes the agreed records.
Err syncVault(const VaultSyncReach& reach);
// The records with the key files of the saved connections added; takes the catalogue's lock
// (the server's mu) twice.
Result<std::vector<vaultRecord>> importVaultKeys(const Reach<CatalogState>& catalog,
                                                 const std::vector<vaultRecord>& records);
// The credential vault's step of a background pass: an enabled, unlocked vault is synced, and a
// failure other than a disabled or locked vault noted as the cloud's error.
void backgroundVaultSyncLocked(const VaultSyncReach& reach);

}  // namespace kv
