// Workspace sync: cloud.sync and the sync of the background loop, the local snapshot, the
// three-way merge with the service's workspace, the upload and the commit (cloud_sync_apply.hpp).
// Caller holds cloudMu, not mu.
#pragma once

#include "base/errors.hpp"
#include "base/json.hpp"
#include "src/cloud_sync_types.hpp"
#include "src/cloud_sync_apply.hpp"
#include "src/cloud_types.hpp"

#include <string>

namespace kv {

// cloud.sync after its parameters were read: the sync, its outcome noted as the cloud's error.
Result<Json> cloudSyncMethod(const SyncReach& s, const CloudParams& p);
// One sync with the service (at most four attempts).
Result<CloudSyncResult> syncCloud(const SyncReach& s, const std::string& resolution, bool downloadOnly);

}  // namespace kv
