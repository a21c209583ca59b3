// The service's workspace document (`cloudWorkspace`, the reply of GET and PUT /v1/workspace),
// read strictly: at every depth a key the records do not declare is refused (cloud_reply.hpp).
#pragma once

#include "src/cloud_snapshot.hpp"
#include "src/cloud_types.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct CloudWorkspace {
  int64_t revision = 0;
  std::string updatedAt;  // informational
  CloudSnapshot snapshot;
};

// Reads a cloudWorkspace; a snapshot (or one of its lists) missing or null is marked so in
// snapshot.hasConnections / hasProjects, for the snapshot rules to refuse.
StrictValue strictCloudWorkspace(CloudWorkspace* out);
// The same, except that a snapshot whose text is byte for byte `known` (not empty) is not decoded:
// `*isKnown` is set and out->snapshot stays empty. Any other snapshot is read as above.
StrictValue strictCloudWorkspace(CloudWorkspace* out, std::string_view known, bool* isKnown);

}  // namespace kv
