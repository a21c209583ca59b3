// The service's workspace document (`cloudWorkspace`, the reply of GET and PUT /v1/workspace),
// read strictly: at every depth a key the records do not declare is refused (cloud_reply.hpp).
#pragma once

#include "src/cloud_snapshot.hpp"
#include "src/cloud_types.hpp"

#include <cstdint>
#include <string>

namespace kv {

struct CloudWorkspace {
  int64_t revision = 0;
  std::string updatedAt;  // informational
  CloudSnapshot snapshot;
};

// Reads a cloudWorkspace; a snapshot (or one of its lists) missing or null is marked so in
// snapshot.hasConnections / hasProjects, for the snapshot rules to refuse.
StrictValue strictCloudWorkspace(CloudWorkspace* out);

}  // namespace kv
