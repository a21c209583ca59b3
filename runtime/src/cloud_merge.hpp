// The three-way merge of the local snapshot with the service's, against the last agreed one.
#pragma once

#include "src/cloud_snapshot.hpp"
#include "src/cloud_sync_types.hpp"

#include <string>
#include <vector>

namespace kv {

struct CloudMergeResult {
  CloudSnapshot merged;  // normalised: both lists in id order, projects in cloud form
  std::vector<CloudConflict> conflicts;  // connections first, then projects, each in id order
  CloudTexts texts;  // the canonical JSON of the merged entities, aligned with its lists
};

// Per id, after normalising all three: local and remote equal → local; local unchanged since the
// base → remote (an absence deletes); remote unchanged → local; all three differ → a conflict,
// decided for the remote when `resolution` is "remote", else for the local side.
CloudMergeResult mergeCloudSnapshots(const CloudSnapshot& base, const std::string& resolution,
                                     const CloudSnapshot& local, const CloudSnapshot& remote);
// The same for snapshots already in normal form (isNormalCloudSnapshot), each with its cloudTexts.
CloudMergeResult mergeNormalCloudSnapshots(const CloudSnapshot& base, const CloudTexts& baseTexts,
                                           const std::string& resolution, const CloudSnapshot& local,
                                           const CloudTexts& localTexts, const CloudSnapshot& remote,
                                           const CloudTexts& remoteTexts);

}  // namespace kv
