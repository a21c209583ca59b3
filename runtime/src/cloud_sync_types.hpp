// Records of workspace sync that the Server keeps or answers: conflicts, the situation in which
// they were reported, and the reply of cloud.sync.
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// How long Close waits for the background loop to end; its exchange in flight is aborted at once.
inline constexpr std::chrono::seconds kBackgroundStopWait{10};

// One entity changed differently here and on the service since the last agreed snapshot.
struct CloudConflict {
  std::string kind;  // "connection" or "project"
  std::string id;
  std::string name;

  bool operator==(const CloudConflict&) const = default;
};

// Where conflicts were last reported; a resolution applies only against exactly this (memory only).
struct CloudConflictContext {
  std::string accountId;
  std::string localDigest;
  int64_t remoteRevision = 0;
  std::string remoteDigest;

  bool operator==(const CloudConflictContext&) const = default;
};

struct CloudSyncResult {
  std::string status;  // "synced" or "conflict"
  size_t connections = 0;
  size_t projects = 0;
  std::string lastSyncAt;  // omitted when empty
  std::vector<CloudConflict> conflicts;  // omitted when empty
  int64_t revision = 0;
};

Json toJson(const CloudConflict& c);
Json toJson(const CloudSyncResult& r);

}  // namespace kv
