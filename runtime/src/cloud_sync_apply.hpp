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

}  // namespace kv
