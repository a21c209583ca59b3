// The workspace snapshot that travels to the cloud service: its connections (catalogue entries
// without key paths) and its projects in cloud form; their canonical JSON, the digests and the
// rules every snapshot from or to the service passes.
//
// Canonical JSON is the compact encoding of a record with its keys in declared order; two
// entities are equal exactly when their canonical JSON is. Digests are lowercase hex SHA-256.
#pragma once

#include "base/errors.hpp"
#include "src/project_types.hpp"
#include "src/catalog_types.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr size_t kCloudMaxConnections = 1000;
inline constexpr size_t kCloudMaxProjects = 50;
inline constexpr size_t kCloudSnapshotBytes = 12u << 20;
inline constexpr const char* kCloudProjectTime = "1970-01-01T00:00:00Z";

// A connection here is a cloud connection when its local fields (the key path) are empty: its JSON
// then has no key for them.
struct CloudSnapshot {
  std::vector<Connection> connections;
  std::vector<Project> projects;
  // False when the list was missing or null where the snapshot was read: such a snapshot is invalid.
  bool hasConnections = true;
  bool hasProjects = true;

  bool empty() const { return connections.empty() && projects.empty(); }
};

// The project's cloud form: its cloud fields, revision 1, the fixed time stamp, groups and runbooks
// as lists, and without its private values (`excluded`: the local key file paths; empty for a remote project).
Project cloudProject(const std::set<std::string>& excluded, const Project& p);
// The connection's cloud fields alone: without its key path, or any field that stays local.
Connection cloudConnection(const Connection& c);

// Connections copied without key paths, projects in cloud form with an empty excluded set, both
// sorted by id (byte order).
CloudSnapshot normalizeCloudSnapshot(const std::vector<Connection>& connections, const std::vector<Project>& projects);

// Whether normalizeCloudSnapshot would return the snapshot unchanged (checked without encoding).
bool isNormalCloudSnapshot(const CloudSnapshot& s);

// Canonical JSON; none when a value cannot be encoded (a non-finite number).
std::optional<std::string> canonicalJSON(const Connection& c);
std::optional<std::string> canonicalJSON(const Project& p);
// {"connections":[…],"projects":[…]} of the lists as they stand.
std::optional<std::string> canonicalJSON(const CloudSnapshot& s);

// The digest of the normalised snapshot.
std::string cloudSnapshotDigest(const std::vector<Connection>& connections, const std::vector<Project>& projects);
// The digest of the local data: every connection in full (key path included) in id order, every
// project in full in the given order. It changes with any local change, private fields included.
std::string localCloudDigest(const std::map<std::string, Connection>& connections, const std::vector<Project>& projects);
std::string localCloudDigest(const std::map<std::string, Connection>& connections,
                             const std::vector<const Project*>& projects);
std::string digestOf(std::string_view text);

// The canonical JSON of each entity of a snapshot, aligned with its lists: computed once and
// handed along, so that validation, merge, upload and apply encode no entity twice.
struct CloudTexts {
  std::vector<std::string> connections;
  std::vector<std::string> projects;
};
// None when an entity cannot be encoded.
std::optional<CloudTexts> cloudTexts(const CloudSnapshot& s);
// {"connections":[…],"projects":[…]} of the texts: canonicalJSON of the snapshot they were made of.
std::string joinCloudTexts(const CloudTexts& t);

// Id → canonical JSON of one kind ("connection", or anything else for projects).
std::map<std::string, std::string> cloudEntities(const CloudSnapshot& s, std::string_view kind);

// None, or the CLOUD_INVALID_DATA error of the first rule the snapshot breaks: collection limits,
// each connection, each project (identity and revision, the project rules, the time stamp, private
// defaults, private workspace paths), the project set's size, 12 MiB, no private-key block.
Err validateCloudSnapshot(const CloudSnapshot& s);
// The same with the entities' canonical JSON already made (cloudTexts of `s`), or null.
Err validateCloudSnapshot(const CloudSnapshot& s, const CloudTexts* texts);

// The snapshot saved as the merge base (cloud-private.json's "base"), read leniently: unknown keys
// are ignored, a missing or null list marks it invalid. None when the text is not such an object.
std::optional<CloudSnapshot> decodeCloudBase(std::string_view text);

}  // namespace kv
