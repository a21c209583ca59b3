// The commit of a sync: the merged snapshot becomes the local catalogue and projects, the three
// files are written together through the rollback journal, then memory changes.
#pragma once

#include "base/errors.hpp"
#include "src/cloud_snapshot.hpp"
#include "src/cloud_types.hpp"
#include "src/method_rows.hpp"

namespace kv {

// What a sync reaches: the account and the vault (cloudMu, held by the caller; a refused token
// switches the vault off), and under the server's mu the catalogue and the projects it merges
// and the session table, whose open sessions keep their connections' targets.
using SyncReach = Reach<CloudState, VaultState, CatalogState, SessionTable, ProjectState>;

// Commits the merged snapshot and the new private state to the three files, then memory.
// Caller holds cloudMu and mu.
Err applyCloudLocked(const SyncReach& s, const CloudSnapshot& merged, const CloudPrivate& next);

// The commit of a merge that gives back the local data entity for entity (their canonical texts
// are equal): applyCloudLocked would keep every connection and project exactly as it is, so the
// catalogue and the projects stay untouched, in memory and on disk, and only the new private
// state is committed and installed. Caller holds cloudMu and mu.
Err applyCloudStateLocked(const SyncReach& s, const CloudPrivate& next);

}  // namespace kv
