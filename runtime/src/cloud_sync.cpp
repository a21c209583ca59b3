// cloud.sync and syncCloud: the local snapshot, the three-way merge with the service's workspace,
// the upload and the commit, in at most four attempts.
#include "src/cloud_sync.hpp"

#include "src/server.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/cloud_merge.hpp"
#include "src/cloud_request.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_state.hpp"
#include "src/cloud_types.hpp"
#include "src/project_store.hpp"
#include "src/cloud_sync_apply.hpp"
#include "src/cloud_workspace_reply.hpp"
#include "src/method_rows.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_time.hpp"
#include "src/session_reads.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace kv {
namespace {

constexpr int kSyncAttempts = 4;

RPCError invalid(const char* message) { return cloudFailure(code::CLOUD_INVALID_DATA, message); }
RPCError localNotEmpty() {
  return cloudFailure(code::CLOUD_LOCAL_NOT_EMPTY, "Local data changed; choose manual synchronization");
}

int64_t effectivePort(int64_t port) { return port == 0 ? 22 : port; }

// A snapshot in normal form with the canonical JSON of its entities.
struct TextedSnapshot {
  CloudSnapshot snapshot;
  CloudTexts texts;
};

// The snapshot in normal form with its texts; `texts` are those of `s` as it stands, when made.
// None when an entity does not encode.
std::optional<TextedSnapshot> normalTexted(CloudSnapshot s, std::optional<CloudTexts> texts) {
  if (!isNormalCloudSnapshot(s)) {
    s = normalizeCloudSnapshot(s.connections, s.projects);
    texts = cloudTexts(s);
  } else if (!texts) {
    texts = cloudTexts(s);
  }
  if (!texts) return std::nullopt;
  return TextedSnapshot{std::move(s), std::move(*texts)};
}

// The saved base, read and normalised once for as long as its text stays the same: every sync
// starts from it, and it only changes with a commit, which leaves the merged snapshot here.
struct BaseCache {
  std::mutex mu;
  std::string text;
  std::shared_ptr<const TextedSnapshot> base;
  bool valid = false;  // it passes the snapshot rules
  std::string digest;  // of the joined texts of `base`, once asked for
};

BaseCache& baseCache() {
  static BaseCache cache;
  return cache;
}

std::shared_ptr<const TextedSnapshot> savedBase(const std::string& text, bool& valid) {
  BaseCache& cache = baseCache();
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    if (cache.base && cache.text == text) {
      valid = cache.valid;
      return cache.base;
    }
  }
  auto saved = decodeCloudBase(text);
  if (!saved) return nullptr;
  // A base that does not encode merges as before: each such entity counts as the empty text.
  std::optional<TextedSnapshot> texted = normalTexted(std::move(*saved), std::nullopt);
  if (!texted) return nullptr;
  valid = !validateCloudSnapshot(texted->snapshot, &texted->texts);
  auto base = std::make_shared<const TextedSnapshot>(std::move(*texted));
  std::lock_guard<std::mutex> lk(cache.mu);
  cache.text = text;
  cache.base = base;
  cache.valid = valid;
  cache.digest.clear();
  return base;
}

// A committed base: its snapshot in normal form with its texts, which passed the rules.
std::shared_ptr<const TextedSnapshot> rememberBase(const std::string& text, TextedSnapshot form) {
  auto base = std::make_shared<const TextedSnapshot>(std::move(form));
  BaseCache& cache = baseCache();
  std::lock_guard<std::mutex> lk(cache.mu);
  cache.text = text;
  cache.base = base;
  cache.valid = true;
  cache.digest.clear();
  return base;
}

// The snapshot digest of `joined`, the joined texts of `base`: for the cached base it is taken
// once, since a remote snapshot that is the base has the same digest from one sync to the next.
std::string baseDigest(const std::shared_ptr<const TextedSnapshot>& base, const std::string& joined) {
  BaseCache& cache = baseCache();
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    if (cache.base == base && !cache.digest.empty()) return cache.digest;
  }
  std::string digest = digestOf(joined);
  std::lock_guard<std::mutex> lk(cache.mu);
  if (cache.base == base) cache.digest = digest;
  return digest;
}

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

Result<Json> cloudSyncMethod(Server& s, const CloudParams& p) {
  if (!p.resolution.empty() && p.resolution != "local" && p.resolution != "remote")
    return RPCError::invalidParams("Resolution must be local or remote");
  auto result = syncCloud(s, p.resolution, p.downloadOnly);
  if (!result) {
    s.cloud().error = result.error().toRPC().code;
    return result.error();
  }
  s.cloud().error.clear();
  return toJson(*result);
}

namespace {

// The projects in the order of projectsLocked (name, then id), without copying them.
std::vector<const Project*> projectOrder(const std::map<std::string, Project>& projects) {
  std::vector<const Project*> out;
  out.reserve(projects.size());
  for (const auto& [id, p] : projects) out.push_back(&p);  // id order
  std::stable_sort(out.begin(), out.end(), [](const Project* a, const Project* b) { return a->name < b->name; });
  return out;
}

// The local snapshot in cloud form, and the local digest. Caller holds mu.
CloudSnapshot cloudSnapshotLocked(Server& s, std::string& localDigest) {
  const std::set<std::string> excluded = localKeyFilePaths(s.catalog());
  CloudSnapshot out;
  out.connections.reserve(s.catalog().connections.size());
  for (const auto& [id, c] : s.catalog().connections) out.connections.push_back(cloudConnection(c));  // id order
  auto& known = s.cloud().localDigest;
  if (!known || known->first != s.localGeneration)
    known.emplace(s.localGeneration, localCloudDigest(s.catalog().connections, projectOrder(s.projects().byId)));
  localDigest = known->second;
  out.projects.reserve(s.projects().byId.size());
  for (const auto& [id, p] : s.projects().byId) out.projects.push_back(cloudProject(excluded, p));  // id order
  return out;
}

// The service's reply to an upload confirms it: a later revision in range, and a snapshot that
// passes the rules and, normalised, is the one sent.
bool confirmedSnapshot(CloudWorkspace& confirmed, int64_t sentOver, const std::string& sentText) {
  if (confirmed.revision <= sentOver || confirmed.revision > kCloudMaxRevision) return false;
  std::optional<CloudTexts> texts = cloudTexts(confirmed.snapshot);
  if (validateCloudSnapshot(confirmed.snapshot, texts ? &*texts : nullptr)) return false;
  auto form = normalTexted(std::move(confirmed.snapshot), std::move(texts));
  return form && joinCloudTexts(form->texts) == sentText;
}

// CONNECTION_IN_USE when an open session's connection would be removed or retargeted. Caller holds mu.
Err validateCloudLiveLocked(const Server& server, const CloudSnapshot& merged) {
  std::map<std::string, const Connection*> byId;
  for (const auto& c : merged.connections) byId[c.id] = &c;
  for (const auto& s : allSessionsLocked(server)) {
    SessionInfo info = s->snapshot();
    if (info.status != SessionStatus::Open) continue;
    auto it = byId.find(info.connectionId);
    if (it != byId.end()) {
      const Connection& c = *it->second;
      if (c.host != s->conn.host || effectivePort(c.port) != effectivePort(s->conn.port) || c.user != s->conn.user)
        return RPCError{code::CONNECTION_IN_USE,
                        "Close active sessions before changing this connection's SSH host, port or user", {}};
    } else if (server.catalog().connections.count(info.connectionId)) {
      return RPCError{code::CONNECTION_IN_USE, "Close active sessions before removing a synchronized connection", {}};
    }
  }
  return std::nullopt;
}

// Room in cloud-private.json for everything beside the two snapshot texts: the token alone may
// take 4 KiB.
constexpr size_t kUploadRecordBytes = 16 * 1024;

// Writes the upload about to be sent into cloud-private.json: the snapshot digest of `sentText`
// and, when the upload is not the local snapshot itself, the local snapshot it was made from.
// A record that would not fit beside the base is left out (an older one is dropped), and the
// upload goes as it would without one. Caller holds cloudMu, not mu.
Err recordUpload(Server& s, const std::string& sentText, const TextedSnapshot* madeFrom) {
  CloudState& cloud = s.cloud();
  CloudUpload upload{digestOf(sentText), {}};
  if (madeFrom) upload.base.text = joinCloudTexts(madeFrom->texts);
  const bool fits = cloud.account.base.text.size() + upload.base.text.size() + kUploadRecordBytes <= kCloudBodyBytes;
  if (!fits && !cloud.account.upload) return std::nullopt;
  CloudPrivate next = cloud.account;
  if (fits) next.upload = std::move(upload);
  else next.upload.reset();
  Err err = saveCloudSettingsLocked(cloud, CallServices{s}, next);
  wipeString(next.token);
  return err;
}

// The base to merge against when the service holds exactly the snapshot of the recorded upload
// (`remoteText`, the joined texts of `remote`): the local snapshot that upload was made from.
// None when it holds anything else.
std::shared_ptr<const TextedSnapshot> uploadedBase(const CloudUpload& upload, const std::string& remoteText,
                                                   const TextedSnapshot& remote) {
  if (digestOf(remoteText) != upload.digest) return nullptr;
  if (upload.base.text.empty()) return std::make_shared<const TextedSnapshot>(remote);
  auto saved = decodeCloudBase(upload.base.text);
  if (!saved) return nullptr;
  std::optional<TextedSnapshot> form = normalTexted(std::move(*saved), std::nullopt);
  if (!form) return nullptr;
  return std::make_shared<const TextedSnapshot>(std::move(*form));
}

// After an upload the service took while local data changed: the local snapshot `made` it was
// made from becomes the saved base at once, with the service's new revision, through the commit
// of the cloud state alone; the upload record goes. The next attempt, or the next sync should
// none finish, merges the newer local data against it. Caller holds cloudMu and mu.
Result<std::shared_ptr<const TextedSnapshot>> recordAgreedBaseLocked(Server& s, TextedSnapshot made,
                                                                     int64_t revision) {
  CloudState& cloud = s.cloud();
  // The new state is the current one with a new base: the old base's text is not copied.
  RawJSON oldBase = std::move(cloud.account.base);
  CloudPrivate next = cloud.account;
  cloud.account.base = std::move(oldBase);
  next.base.text = joinCloudTexts(made.texts);
  next.revision = revision;
  next.upload.reset();
  Err applied = applyCloudStateLocked(s, next);
  wipeString(next.token);
  if (applied) return *applied;
  return rememberBase(cloud.account.base.text, std::move(made));
}

}  // namespace

Result<CloudSyncResult> syncCloud(Server& s, const std::string& resolution, bool downloadOnly) {
  CloudState& cloud = s.cloud();
  const CloudPrivate& account = cloud.account;
  if (!cloudConnectedLocked(cloud)) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  std::shared_ptr<const TextedSnapshot> base = std::make_shared<const TextedSnapshot>();
  // The saved base's text while it is the base: a remote snapshot of exactly these bytes is the
  // base itself, which passed the rules when it was committed, and is taken as such, not read,
  // checked and encoded again.
  std::string baseText;
  if (!account.base.text.empty() && !downloadOnly) {
    bool valid = false;
    base = savedBase(account.base.text, valid);
    if (base && valid) baseText = account.base.text;
    if (!base) {
      // A base with an entity that does not encode: merged as it always was, texts made by the merge.
      auto saved = decodeCloudBase(account.base.text);
      if (!saved) return cloudFailure(code::CLOUD_STORAGE_ERROR, "Invalid saved cloud base");
      base = std::make_shared<const TextedSnapshot>(TextedSnapshot{std::move(*saved), {}});
    }
  }
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    const std::string wanted = attempt == 0 ? resolution : std::string();
    if (downloadOnly) {
      std::lock_guard<std::mutex> lk(s.mu);
      if (!s.catalog().connections.empty() || !s.projects().byId.empty()) return localNotEmpty();
    }
    CloudWorkspace remote;
    bool remoteIsBase = false;
    const StrictValue readRemote = strictCloudWorkspace(&remote, baseText, &remoteIsBase);
    if (auto err = cloudRequest(s, "GET", "/v1/workspace", nullptr, &readRemote, true)) return *err;
    if (remote.revision < 0 || remote.revision > kCloudMaxRevision) return invalid("Cloud workspace revision is invalid");
    std::optional<CloudTexts> remoteTexts;
    if (!remoteIsBase) {
      remoteTexts = cloudTexts(remote.snapshot);
      if (auto err = validateCloudSnapshot(remote.snapshot, remoteTexts ? &*remoteTexts : nullptr)) return *err;
    }

    std::string digest;
    CloudSnapshot local;
    // Every save of the catalogue or of a project counts up: the same count later means the same
    // local data, without encoding it again for its digest.
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      local = cloudSnapshotLocked(s, digest);
      generation = s.localGeneration;
    }
    if (downloadOnly && !local.empty()) return localNotEmpty();
    std::optional<CloudTexts> localTexts = cloudTexts(local);
    if (auto err = validateCloudSnapshot(local, localTexts ? &*localTexts : nullptr)) return *err;

    // Past validation every entity of both encodes, and so does each in normal form.
    std::optional<TextedSnapshot> ownRemote;
    if (!remoteIsBase) ownRemote = normalTexted(std::move(remote.snapshot), std::move(remoteTexts));
    const TextedSnapshot* remoteForm = remoteIsBase ? base.get() : ownRemote ? &*ownRemote : nullptr;
    auto localForm = normalTexted(std::move(local), std::move(localTexts));
    if (!remoteForm || !localForm) return invalid("Cloud snapshot exceeds 12 MiB");
    std::optional<std::string> remoteText = joinCloudTexts(remoteForm->texts);
    // The service holds exactly an upload whose answer never came: the local data it was made
    // from is what both sides agree on.
    if (!downloadOnly && !remoteIsBase && account.upload)
      if (auto agreed = uploadedBase(*account.upload, *remoteText, *remoteForm)) {
        base = std::move(agreed);
        baseText.clear();
      }
    // The situation of this attempt, with the snapshot digest of the remote taken from the text
    // compared with the merge's below; only a resolution or a conflict asks for it.
    auto context = [&] {
      return CloudConflictContext{account.user->id, digest, remote.revision,
                                  remoteIsBase ? baseDigest(base, *remoteText) : digestOf(*remoteText)};
    };
    const bool inEffect = !wanted.empty() && cloud.conflict && *cloud.conflict == context();
    const std::string& decided = inEffect ? wanted : std::string();
    CloudMergeResult merge =
        base->texts.connections.size() == base->snapshot.connections.size() &&
                base->texts.projects.size() == base->snapshot.projects.size()
            ? mergeNormalCloudSnapshots(base->snapshot, base->texts, decided, localForm->snapshot, localForm->texts,
                                        remoteForm->snapshot, remoteForm->texts)
            : mergeCloudSnapshots(base->snapshot, decided, localForm->snapshot, remoteForm->snapshot);
    if (!wanted.empty() && !inEffect && merge.conflicts.empty()) {
      cloud.conflict.reset();
      return cloudFailure(code::CLOUD_CONFLICT, "Workspace changed; synchronize again to review the current data");
    }
    if (!merge.conflicts.empty() && !inEffect) {
      cloud.conflict = context();
      cloud.pendingConflicts = merge.conflicts;
      CloudSyncResult out;
      out.status = "conflict";
      out.connections = localForm->snapshot.connections.size();
      out.projects = localForm->snapshot.projects.size();
      out.conflicts = std::move(merge.conflicts);
      out.revision = remote.revision;
      return out;
    }
    CloudSnapshot& merged = merge.merged;
    // A merge that gives back the remote or the local snapshot, entity for entity, has passed the
    // rules already: the rules read nothing that the canonical texts do not hold.
    auto sameTexts = [&](const CloudTexts& t) {
      return merge.texts.connections == t.connections && merge.texts.projects == t.projects;
    };
    if (!sameTexts(remoteForm->texts) && !sameTexts(localForm->texts))
      if (auto err = validateCloudSnapshot(merged, &merge.texts)) return *err;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      if (s.localGeneration != generation) continue;  // changed meanwhile: nothing was sent
      if (auto err = validateCloudLiveLocked(s, merged)) return *err;
    }

    if (downloadOnly) merged = std::move(ownRemote->snapshot);  // never the base: there is none
    CloudTexts& mergedTexts = downloadOnly ? ownRemote->texts : merge.texts;
    // The local data comes out of the merge as it went in: none of it is rewritten.
    const bool localKept = mergedTexts.connections == localForm->texts.connections &&
                           mergedTexts.projects == localForm->texts.projects;
    auto mergedText = downloadOnly ? std::move(remoteText) : joinCloudTexts(merge.texts);
    int64_t revision = remote.revision;
    if (!downloadOnly && *mergedText != *remoteText) {
      if (auto err = recordUpload(s, *mergedText, localKept ? nullptr : &*localForm)) return *err;
      std::string body = "{\"revision\":" + std::to_string(remote.revision) + ",\"snapshot\":" + *mergedText + "}";
      CloudWorkspace confirmed;
      const StrictValue readConfirmed = strictCloudWorkspace(&confirmed);
      Err err = cloudExchange(s, "PUT", "/v1/workspace", std::move(body), &readConfirmed, true);
      if (err && err->hasCode(code::CLOUD_CONFLICT)) {
        cloud.conflict.reset();
        continue;
      }
      if (err) return *err;
      if (!confirmedSnapshot(confirmed, remote.revision, *mergedText))
        return invalid("Cloud did not confirm the synchronized snapshot");
      revision = confirmed.revision;
    }

    CloudSyncResult out;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      if (s.localGeneration != generation) {
        // Changed meanwhile: the local snapshot this attempt merged is the next one's base, and
        // after an upload the service took it is saved as the base at once.
        if (revision == remote.revision) {
          base = std::make_shared<const TextedSnapshot>(std::move(*localForm));
          baseText.clear();
          continue;
        }
        auto agreed = recordAgreedBaseLocked(s, std::move(*localForm), revision);
        if (!agreed) return agreed.error();
        base = std::move(*agreed);
        baseText = account.base.text;
        continue;
      }
      if (auto err = validateCloudLiveLocked(s, merged)) return *err;
      // The new state is the current one with a new base: the old base's text is not copied.
      RawJSON oldBase = std::move(cloud.account.base);
      CloudPrivate next = account;
      cloud.account.base = std::move(oldBase);
      next.base.text = std::move(*mergedText);
      next.upload.reset();
      next.revision = revision;
      next.lastSyncAt = nowNano();
      Err applied = localKept ? applyCloudStateLocked(s, next) : applyCloudLocked(s, merged, next);
      wipeString(next.token);
      if (applied) return *applied;
      out.lastSyncAt = account.lastSyncAt;
      out.connections = merged.connections.size();
      out.projects = merged.projects.size();
      rememberBase(account.base.text, TextedSnapshot{std::move(merged), std::move(mergedTexts)});
    }
    dropCloudConflictsLocked(cloud);
    out.status = "synced";
    out.revision = revision;
    return out;
  }
  return cloudFailure(code::CLOUD_BUSY, "Workspace changed during synchronization; try again");
}

}  // namespace kv
