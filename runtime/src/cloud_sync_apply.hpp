// The commit of a sync: the merged snapshot becomes the local catalogue and projects, the three
// files are written together through the rollback journal, then memory changes.
#pragma once

#include "base/errors.hpp"
#include "src/cloud_snapshot.hpp"
#include "src/cloud_types.hpp"

namespace kv {

class Server;

// Commits the merged snapshot and the new private state to the three files, then memory.
// Caller holds cloudMu and mu.
Err applyCloudLocked(Server& s, const CloudSnapshot& merged, const CloudPrivate& next);

// The commit of a merge that gives back the local data entity for entity (their canonical texts
// are equal): applyCloudLocked would keep every connection and project exactly as it is, so the
// catalogue and the projects stay untouched, in memory and on disk, and only the new private
// state is committed and installed. Caller holds cloudMu and mu.
Err applyCloudStateLocked(Server& s, const CloudPrivate& next);

}  // namespace kv
