// cloud.sync and syncCloud: the local snapshot, the three-way merge with the service's workspace,
// the upload and the commit, in at most four attempts.
#include "src/server.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/cloud_merge.hpp"
#include "src/cloud_workspace_reply.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_time.hpp"

#include <algorithm>

namespace kv {
namespace {

constexpr int kSyncAttempts = 4;

RPCError invalid(const char* message) { return cloudFailure(code::CLOUD_INVALID_DATA, message); }
RPCError localNotEmpty() {
  return cloudFailure(code::CLOUD_LOCAL_NOT_EMPTY, "Local data changed; choose manual synchronization");
}

int64_t effectivePort(int64_t port) { return port == 0 ? 22 : port; }

}  // namespace

Json toJson(const CloudConflict& c) { return Json{{"kind", c.kind}, {"id", c.id}, {"name", c.name}}; }

Json toJson(const CloudSyncResult& r) {
  Json out = Json::object();
  out["status"] = r.status;
  out["connections"] = r.connections;
  out["projects"] = r.projects;
  if (!r.lastSyncAt.empty()) out["lastSyncAt"] = r.lastSyncAt;
  if (!r.conflicts.empty()) {
    Json list = Json::array();
    for (const auto& c : r.conflicts) list.push_back(toJson(c));
    out["conflicts"] = std::move(list);
  }
  out["revision"] = r.revision;
  return out;
}

Result<Json> Server::cloudSyncMethod(const CloudParams& p) {
  if (!p.resolution.empty() && p.resolution != "local" && p.resolution != "remote")
    return RPCError::invalidParams("Resolution must be local or remote");
  auto result = syncCloud(p.resolution, p.downloadOnly);
  if (!result) {
    cloudError = result.error().toRPC().code;
    return result.error();
  }
  cloudError.clear();
  return toJson(*result);
}

void Server::dropCloudConflictsLocked() {
  cloudConflict.reset();
  cloudPendingConflicts.clear();
}

CloudSnapshot Server::cloudSnapshotLocked(std::string& localDigest) const {
  const std::set<std::string> excluded = localKeyFilePathsLocked();
  CloudSnapshot out;
  out.connections.reserve(connections.size());
  for (const auto& [id, c] : connections) out.connections.push_back(cloudConnection(c));  // id order
  std::vector<Project> list = projectsLocked();
  localDigest = localCloudDigest(connections, list);
  out.projects.reserve(list.size());
  for (const auto& p : list) out.projects.push_back(cloudProject(excluded, p));
  std::sort(out.projects.begin(), out.projects.end(), [](const Project& a, const Project& b) { return a.ID < b.ID; });
  return out;
}

std::string Server::localCloudDigestLocked() const { return localCloudDigest(connections, projectsLocked()); }

Err Server::validateCloudLiveLocked(const CloudSnapshot& merged) const {
  std::map<std::string, const Connection*> byId;
  for (const auto& c : merged.connections) byId[c.ID] = &c;
  for (const auto& [id, s] : sessions) {
    SessionInfo info = s->snapshot();
    if (info.Status != SessionStatus::Open) continue;
    auto it = byId.find(info.ConnectionID);
    if (it != byId.end()) {
      const Connection& c = *it->second;
      if (c.Host != s->conn.Host || effectivePort(c.Port) != effectivePort(s->conn.Port) || c.User != s->conn.User)
        return RPCError{code::CONNECTION_IN_USE,
                        "Close active sessions before changing this connection's SSH host, port or user", {}};
    } else if (connections.count(info.ConnectionID)) {
      return RPCError{code::CONNECTION_IN_USE, "Close active sessions before removing a synchronized connection", {}};
    }
  }
  return std::nullopt;
}

Result<CloudSyncResult> Server::syncCloud(const std::string& resolution, bool downloadOnly) {
  if (!cloudConnectedLocked()) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  CloudSnapshot base;
  if (!cloud.base.text.empty() && !downloadOnly) {
    auto saved = decodeCloudBase(cloud.base.text);
    if (!saved) return cloudFailure(code::CLOUD_STORAGE_ERROR, "Invalid saved cloud base");
    base = std::move(*saved);
  }
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    const std::string wanted = attempt == 0 ? resolution : std::string();
    if (downloadOnly) {
      std::lock_guard<std::mutex> lk(mu);
      if (!connections.empty() || !projects.empty()) return localNotEmpty();
    }
    CloudWorkspace remote;
    const StrictValue readRemote = strictCloudWorkspace(&remote);
    if (auto err = cloudRequest("GET", "/v1/workspace", nullptr, &readRemote, true)) return *err;
    if (remote.revision < 0 || remote.revision > kCloudMaxRevision) return invalid("Cloud workspace revision is invalid");
    if (auto err = validateCloudSnapshot(remote.snapshot)) return *err;

    std::string digest;
    CloudSnapshot local;
    {
      std::lock_guard<std::mutex> lk(mu);
      local = cloudSnapshotLocked(digest);
    }
    if (downloadOnly && !local.empty()) return localNotEmpty();
    if (auto err = validateCloudSnapshot(local)) return *err;

    CloudSnapshot remoteForm = normalizeCloudSnapshot(remote.snapshot.connections, remote.snapshot.projects);
    auto remoteText = canonicalJSON(remoteForm);
    if (!remoteText) return invalid("Cloud snapshot exceeds 12 MiB");
    // The snapshot digest of the remote, from the text compared with the merge's below.
    const CloudConflictContext context{cloud.user->id, digest, remote.revision, digestOf(*remoteText)};
    const bool inEffect = !wanted.empty() && cloudConflict && *cloudConflict == context;
    CloudMergeResult merge = mergeCloudSnapshots(base, inEffect ? wanted : std::string(), local, remoteForm);
    if (!wanted.empty() && !inEffect && merge.conflicts.empty()) {
      cloudConflict.reset();
      return cloudFailure(code::CLOUD_CONFLICT, "Workspace changed; synchronize again to review the current data");
    }
    if (!merge.conflicts.empty() && !inEffect) {
      cloudConflict = context;
      cloudPendingConflicts = merge.conflicts;
      CloudSyncResult out;
      out.status = "conflict";
      out.connections = local.connections.size();
      out.projects = local.projects.size();
      out.conflicts = std::move(merge.conflicts);
      out.revision = remote.revision;
      return out;
    }
    CloudSnapshot& merged = merge.merged;
    if (auto err = validateCloudSnapshot(merged)) return *err;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (localCloudDigestLocked() != digest) continue;  // changed meanwhile: nothing was sent
      if (auto err = validateCloudLiveLocked(merged)) return *err;
    }

    if (downloadOnly) merged = std::move(remoteForm);
    auto mergedText = downloadOnly ? std::move(remoteText) : canonicalJSON(merged);
    if (!mergedText || !remoteText) return invalid("Cloud snapshot exceeds 12 MiB");
    int64_t revision = remote.revision;
    if (!downloadOnly && *mergedText != *remoteText) {
      std::string body = "{\"revision\":" + std::to_string(remote.revision) + ",\"snapshot\":" + *mergedText + "}";
      CloudWorkspace confirmed;
      const StrictValue readConfirmed = strictCloudWorkspace(&confirmed);
      Err err = cloudExchange("PUT", "/v1/workspace", std::move(body), &readConfirmed, true);
      if (err && err->hasCode(code::CLOUD_CONFLICT)) {
        cloudConflict.reset();
        continue;
      }
      if (err) return *err;
      if (confirmed.revision <= remote.revision || confirmed.revision > kCloudMaxRevision ||
          validateCloudSnapshot(confirmed.snapshot) ||
          canonicalJSON(normalizeCloudSnapshot(confirmed.snapshot.connections, confirmed.snapshot.projects)) !=
              mergedText)
        return invalid("Cloud did not confirm the synchronized snapshot");
      revision = confirmed.revision;
    }

    CloudSyncResult out;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (localCloudDigestLocked() != digest) {
        base = std::move(local);
        continue;
      }
      if (auto err = validateCloudLiveLocked(merged)) return *err;
      CloudPrivate next = cloud;
      next.base.text = std::move(*mergedText);
      next.revision = revision;
      next.lastSyncAt = nowNano();
      Err applied = applyCloudLocked(merged, next);
      wipeString(next.token);
      if (applied) return *applied;
      out.lastSyncAt = cloud.lastSyncAt;
    }
    dropCloudConflictsLocked();
    out.status = "synced";
    out.connections = merged.connections.size();
    out.projects = merged.projects.size();
    out.revision = revision;
    return out;
  }
  return cloudFailure(code::CLOUD_BUSY, "Workspace changed during synchronization; try again");
}

}  // namespace kv
