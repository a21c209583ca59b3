// cloud.sync and syncCloud: the local snapshot, the three-way merge with the service's workspace,
// the upload and the commit, in at most four attempts.
#include "src/cloud_sync.hpp"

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
#include <set>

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

Result<Json> cloudSyncMethod(const SyncReach& s, const CloudParams& p) {
  if (!p.resolution.empty() && p.resolution != "local" && p.resolution != "remote")
    return RPCError::invalidParams("Resolution must be local or remote");
  auto result = syncCloud(s, p.resolution, p.downloadOnly);
  if (!result) {
    s.state<CloudState>().error = result.error().toRPC().code;
    return result.error();
  }
  s.state<CloudState>().error.clear();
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
CloudSnapshot cloudSnapshotLocked(const SyncReach& s, std::string& localDigest) {
  const std::set<std::string> excluded = localKeyFilePaths(s.state<CatalogState>());
  CloudSnapshot out;
  out.connections.reserve(s.state<CatalogState>().connections.size());
  for (const auto& [id, c] : s.state<CatalogState>().connections) out.connections.push_back(cloudConnection(c));  // id order
  auto& known = s.state<CloudState>().localDigest;
  if (!known || known->first != s.services().localGenerationLocked())
    known.emplace(s.services().localGenerationLocked(),
                  localCloudDigest(s.state<CatalogState>().connections, projectOrder(s.state<ProjectState>().byId)));
  localDigest = known->second;
  out.projects.reserve(s.state<ProjectState>().byId.size());
  for (const auto& [id, p] : s.state<ProjectState>().byId) out.projects.push_back(cloudProject(excluded, p));  // id order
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
Err validateCloudLiveLocked(const SyncReach& server, const CloudSnapshot& merged) {
  std::map<std::string, const Connection*> byId;
  for (const auto& c : merged.connections) byId[c.id] = &c;
  for (const auto& s : allSessionsLocked(server.state<SessionTable>())) {
    SessionInfo info = s->snapshot();
    if (info.status != SessionStatus::Open) continue;
    auto it = byId.find(info.connectionId);
    if (it != byId.end()) {
      const Connection& c = *it->second;
      if (c.host != s->conn.host || effectivePort(c.port) != effectivePort(s->conn.port) || c.user != s->conn.user)
        return RPCError{code::CONNECTION_IN_USE,
                        "Close active sessions before changing this connection's SSH host, port or user", {}};
    } else if (server.state<CatalogState>().connections.count(info.connectionId)) {
      return RPCError{code::CONNECTION_IN_USE, "Close active sessions before removing a synchronized connection", {}};
    }
  }
  return std::nullopt;
}

// Room in cloud-private.json for everything beside the two snapshot texts: the token alone may
// take 4 KiB.
constexpr size_t kUploadRecordBytes = 16 * 1024;

// The digest of each entity of `sent` (in normal form, `texts` aligned with its lists), by id.
CloudSentEntities sentEntities(const CloudSnapshot& sent, const CloudTexts& texts) {
  CloudSentEntities out;
  for (size_t i = 0; i < sent.connections.size(); ++i) out.connections[sent.connections[i].id] = digestOf(texts.connections[i]);
  for (size_t i = 0; i < sent.projects.size(); ++i) out.projects[sent.projects[i].id] = digestOf(texts.projects[i]);
  return out;
}

// Bytes of the entity digests in cloud-private.json: each id and digest with their quotes, colon
// and comma (an id that needs escapes takes more, which kUploadRecordBytes leaves room for).
size_t sentEntitiesBytes(const CloudSentEntities& e) {
  size_t n = 0;
  for (const auto* kind : {&e.connections, &e.projects})
    for (const auto& [id, digest] : *kind) n += id.size() + digest.size() + 6;
  return n;
}

// Writes the upload about to be sent into cloud-private.json: the snapshot digest of `sentText`,
// the digest of each entity sent and, when the upload is not the local snapshot itself, the local
// snapshot it was made from. A record that would not fit beside the base is left out (an older one
// is dropped), and the upload goes as it would without one. Caller holds cloudMu, not mu.
Err recordUpload(const SyncReach& s, const std::string& sentText, const CloudSnapshot& sent, const CloudTexts& sentTexts,
                 const TextedSnapshot* madeFrom) {
  CloudState& cloud = s.state<CloudState>();
  CloudUpload upload{digestOf(sentText), {}, sentEntities(sent, sentTexts)};
  if (madeFrom) upload.base.text = joinCloudTexts(madeFrom->texts);
  const bool fits = cloud.account.base.text.size() + upload.base.text.size() + sentEntitiesBytes(*upload.sent) +
                        kUploadRecordBytes <=
                    kCloudBodyBytes;
  if (!fits && !cloud.account.upload) return std::nullopt;
  CloudPrivate next = cloud.account;
  if (fits) next.upload = std::move(upload);
  else next.upload.reset();
  Err err = saveCloudSettingsLocked(cloud, s.services(), next);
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

// One kind of a snapshot in normal form: its entities and their texts, aligned, in id order.
template <class T>
struct KindView {
  const std::vector<T>& items;
  const std::vector<std::string>& texts;
  const T* find(const std::string& id, const std::string** text) const {
    auto it = std::lower_bound(items.begin(), items.end(), id, [](const T& e, const std::string& k) { return e.id < k; });
    if (it == items.end() || it->id != id) return nullptr;
    *text = &texts[static_cast<size_t>(it - items.begin())];
    return &*it;
  }
};

// One kind of the base entity by entity: an id whose remote entity is what the upload sent for it
// (`sent` by digest; absent where it sent none) takes `own`'s entity, or its absence; every other
// id keeps the saved base's.
template <class T>
void composeKind(const KindView<T>& saved, const KindView<T>& own, const KindView<T>& remote,
                 const std::map<std::string, std::string>& sent, std::vector<T>& items, std::vector<std::string>& texts) {
  std::set<std::string> ids;
  for (const auto* view : {&saved, &own, &remote})
    for (const auto& e : view->items) ids.insert(e.id);
  for (const auto& [id, digest] : sent) ids.insert(id);
  for (const std::string& id : ids) {  // byte order: the normal form's
    const std::string* remoteText = nullptr;
    const bool inRemote = remote.find(id, &remoteText) != nullptr;
    auto it = sent.find(id);
    const bool mine = inRemote ? it != sent.end() && digestOf(*remoteText) == it->second : it == sent.end();
    const std::string* text = nullptr;
    if (const T* e = (mine ? own : saved).find(id, &text)) {
      items.push_back(*e);
      texts.push_back(*text);
    }
  }
}

// The base when an upload is recorded: for every entity the service holds as this device sent it,
// what this device's upload was made from is the base (the local entity, or the entity sent when
// the upload was the local snapshot); every other entity merges against the saved base. None when
// the record is of no use (one written without its entities and not matching the whole snapshot,
// or a saved base that does not encode).
std::shared_ptr<const TextedSnapshot> ownUploadBase(const CloudUpload& upload, const TextedSnapshot& saved,
                                                    const std::string& remoteText, const TextedSnapshot& remote) {
  if (!upload.sent) return uploadedBase(upload, remoteText, remote);
  const bool savedTexted = saved.texts.connections.size() == saved.snapshot.connections.size() &&
                           saved.texts.projects.size() == saved.snapshot.projects.size();
  if (!savedTexted) return uploadedBase(upload, remoteText, remote);
  std::optional<TextedSnapshot> madeFrom;
  if (!upload.base.text.empty()) {
    auto decoded = decodeCloudBase(upload.base.text);
    if (decoded) madeFrom = normalTexted(std::move(*decoded), std::nullopt);
    if (!madeFrom) return nullptr;
  }
  const TextedSnapshot& own = madeFrom ? *madeFrom : remote;
  TextedSnapshot out;
  composeKind<Connection>({saved.snapshot.connections, saved.texts.connections},
                          {own.snapshot.connections, own.texts.connections},
                          {remote.snapshot.connections, remote.texts.connections}, upload.sent->connections,
                          out.snapshot.connections, out.texts.connections);
  composeKind<Project>({saved.snapshot.projects, saved.texts.projects}, {own.snapshot.projects, own.texts.projects},
                       {remote.snapshot.projects, remote.texts.projects}, upload.sent->projects,
                       out.snapshot.projects, out.texts.projects);
  return std::make_shared<const TextedSnapshot>(std::move(out));
}

// After an upload the service took while local data changed: the local snapshot `made` it was
// made from becomes the saved base at once, with the service's new revision, through the commit
// of the cloud state alone; the upload record goes. The next attempt, or the next sync should
// none finish, merges the newer local data against it. Caller holds cloudMu and mu.
Result<std::shared_ptr<const TextedSnapshot>> recordAgreedBaseLocked(const SyncReach& s, TextedSnapshot made,
                                                                     int64_t revision) {
  CloudState& cloud = s.state<CloudState>();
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

// What each attempt merges against: the base and, while it is the saved base and passed the
// rules when it was committed, its text. A remote snapshot of exactly these bytes is the base
// itself, and is taken as such, not read, checked and encoded again.
struct SyncBase {
  std::shared_ptr<const TextedSnapshot> snapshot = std::make_shared<const TextedSnapshot>();
  std::string text;
};

// One attempt's data, filled phase by phase.
struct Attempt {
  bool downloadOnly = false;
  // Fetched: the service's workspace, its snapshot left empty when it is the base.
  CloudWorkspace remote;
  bool remoteIsBase = false;
  std::optional<CloudTexts> remoteTexts;
  // Read under mu: the local snapshot and digest. Every save of the catalogue or of a project
  // counts up: the same count later means the same local data, without encoding it again.
  CloudSnapshot local;
  std::string digest;
  uint64_t generation = 0;
  std::optional<CloudTexts> localTexts;
  // Both sides in normal form; the remote's own only when it is not the base.
  std::optional<TextedSnapshot> ownRemote;
  std::optional<TextedSnapshot> localForm;
  std::string remoteText;  // the remote's joined texts
  // Merged, then decided: what goes to the service and the revision it ends at.
  CloudMergeResult merge;
  bool localKept = false;  // the local data comes out of the merge as it went in
  std::string mergedText;
  int64_t revision = 0;

  const TextedSnapshot& remoteForm(const SyncBase& base) const { return remoteIsBase ? *base.snapshot : *ownRemote; }
};

// How an attempt ends: with the sync's answer, or, with none, by starting the next attempt.
struct AttemptEnd {
  std::optional<Result<CloudSyncResult>> answer;
};
// A phase's end of the attempt, or none when the attempt goes on to the next phase.
using PhaseEnd = std::optional<AttemptEnd>;

PhaseEnd ends(Result<CloudSyncResult> answer) { return AttemptEnd{std::move(answer)}; }
PhaseEnd nextAttempt() { return AttemptEnd{}; }

// Read the state: the connected test and the base, the saved one unless downloadOnly.
Result<SyncBase> readSyncBase(const CloudState& cloud, bool downloadOnly) {
  if (!cloudConnectedLocked(cloud)) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  SyncBase out;
  const std::string& saved = cloud.account.base.text;
  if (saved.empty() || downloadOnly) return out;
  bool valid = false;
  out.snapshot = savedBase(saved, valid);
  if (out.snapshot && valid) out.text = saved;
  if (out.snapshot) return out;
  // A base with an entity that does not encode: merged as it always was, texts made by the merge.
  auto decoded = decodeCloudBase(saved);
  if (!decoded) return cloudFailure(code::CLOUD_STORAGE_ERROR, "Invalid saved cloud base");
  out.snapshot = std::make_shared<const TextedSnapshot>(TextedSnapshot{std::move(*decoded), {}});
  return out;
}

// Fetch: the service's workspace, its revision in range and its snapshot past the rules.
Err fetchRemote(const SyncReach& s, const SyncBase& base, Attempt& a) {
  if (a.downloadOnly) {
    std::lock_guard<std::mutex> lk(s.lock<CatalogState>());
    if (!s.state<CatalogState>().connections.empty() || !s.state<ProjectState>().byId.empty()) return localNotEmpty();
  }
  const StrictValue readRemote = strictCloudWorkspace(&a.remote, base.text, &a.remoteIsBase);
  if (auto err = cloudRequest(s, "GET", "/v1/workspace", nullptr, &readRemote, true))
    return *err;
  if (a.remote.revision < 0 || a.remote.revision > kCloudMaxRevision)
    return invalid("Cloud workspace revision is invalid");
  if (a.remoteIsBase) return std::nullopt;
  a.remoteTexts = cloudTexts(a.remote.snapshot);
  return validateCloudSnapshot(a.remote.snapshot, a.remoteTexts ? &*a.remoteTexts : nullptr);
}

// The local snapshot and digest, taken under mu; local data that breaks a rule is fixed before
// any sync.
Err readLocal(const SyncReach& s, Attempt& a) {
  {
    std::lock_guard<std::mutex> lk(s.lock<CatalogState>());
    a.local = cloudSnapshotLocked(s, a.digest);
    a.generation = s.services().localGenerationLocked();
  }
  if (a.downloadOnly && !a.local.empty()) return localNotEmpty();
  a.localTexts = cloudTexts(a.local);
  return validateCloudSnapshot(a.local, a.localTexts ? &*a.localTexts : nullptr);
}

// Both sides in normal form. What the service holds as an upload whose answer never came sent it
// is what both sides agree on: for those entities the local data the upload was made from is the
// base.
Err formSides(const CloudPrivate& account, SyncBase& base, Attempt& a) {
  // Past validation every entity of both encodes, and so does each in normal form.
  if (!a.remoteIsBase) a.ownRemote = normalTexted(std::move(a.remote.snapshot), std::move(a.remoteTexts));
  a.localForm = normalTexted(std::move(a.local), std::move(a.localTexts));
  if ((!a.remoteIsBase && !a.ownRemote) || !a.localForm) return invalid("Cloud snapshot exceeds 12 MiB");
  const TextedSnapshot& remote = a.remoteForm(base);
  a.remoteText = joinCloudTexts(remote.texts);
  if (!a.downloadOnly && !a.remoteIsBase && account.upload)
    if (auto agreed = ownUploadBase(*account.upload, *base.snapshot, a.remoteText, remote)) {
      base.snapshot = std::move(agreed);
      base.text.clear();
    }
  return std::nullopt;
}

// Merge: the base, the resolution when it is in effect, the local and the remote snapshot.
// Conflicts with no resolution in effect are the attempt's answer, and nothing is written.
PhaseEnd mergeSides(CloudState& cloud, const SyncBase& base, Attempt& a, const std::string& wanted) {
  const TextedSnapshot& remote = a.remoteForm(base);
  const TextedSnapshot& local = *a.localForm;
  const TextedSnapshot& b = *base.snapshot;
  // The situation of this attempt, with the snapshot digest of the remote taken from the text
  // compared with the merge's below; only a resolution or a conflict asks for it.
  auto context = [&] {
    return CloudConflictContext{cloud.account.user->id, a.digest, a.remote.revision,
                                a.remoteIsBase ? baseDigest(base.snapshot, a.remoteText) : digestOf(a.remoteText)};
  };
  const bool inEffect = !wanted.empty() && cloud.conflict && *cloud.conflict == context();
  const std::string& decided = inEffect ? wanted : std::string();
  a.merge = b.texts.connections.size() == b.snapshot.connections.size() &&
                    b.texts.projects.size() == b.snapshot.projects.size()
                ? mergeNormalCloudSnapshots(b.snapshot, b.texts, decided, local.snapshot, local.texts,
                                            remote.snapshot, remote.texts)
                : mergeCloudSnapshots(b.snapshot, decided, local.snapshot, remote.snapshot);
  if (!wanted.empty() && !inEffect && a.merge.conflicts.empty()) {
    cloud.conflict.reset();
    return ends(cloudFailure(code::CLOUD_CONFLICT, "Workspace changed; synchronize again to review the current data"));
  }
  if (a.merge.conflicts.empty() || inEffect) return std::nullopt;
  cloud.conflict = context();
  cloud.pendingConflicts = a.merge.conflicts;
  CloudSyncResult out;
  out.status = "conflict";
  out.connections = local.snapshot.connections.size();
  out.projects = local.snapshot.projects.size();
  out.conflicts = std::move(a.merge.conflicts);
  out.revision = a.remote.revision;
  return ends(std::move(out));
}

// The merged snapshot past the rules, and, under mu, the live check; local data changed
// meanwhile starts the next attempt with the base unchanged, nothing sent.
PhaseEnd checkMerged(const SyncReach& s, const SyncBase& base, Attempt& a) {
  // A merge that gives back the remote or the local snapshot, entity for entity, has passed the
  // rules already: the rules read nothing that the canonical texts do not hold.
  auto sameTexts = [&](const CloudTexts& t) {
    return a.merge.texts.connections == t.connections && a.merge.texts.projects == t.projects;
  };
  if (!sameTexts(a.remoteForm(base).texts) && !sameTexts(a.localForm->texts))
    if (auto err = validateCloudSnapshot(a.merge.merged, &a.merge.texts)) return ends(*err);
  std::lock_guard<std::mutex> lk(s.lock<CatalogState>());
  if (s.services().localGenerationLocked() != a.generation) return nextAttempt();
  if (auto err = validateCloudLiveLocked(s, a.merge.merged)) return ends(*err);
  return std::nullopt;
}

// Upload: downloadOnly takes the remote snapshot as it is; otherwise the merged snapshot goes to
// the service when it differs from the remote, after its record, and must come back confirmed.
// A 409 drops the stored context and starts the next attempt.
PhaseEnd uploadMerged(const SyncReach& s, Attempt& a) {
  if (a.downloadOnly) {  // never the base: there is none
    a.merge.merged = std::move(a.ownRemote->snapshot);
    a.merge.texts = std::move(a.ownRemote->texts);
  }
  a.localKept = a.merge.texts.connections == a.localForm->texts.connections &&
                a.merge.texts.projects == a.localForm->texts.projects;
  a.mergedText = a.downloadOnly ? std::move(a.remoteText) : joinCloudTexts(a.merge.texts);
  a.revision = a.remote.revision;
  if (a.downloadOnly || a.mergedText == a.remoteText) return std::nullopt;
  if (auto err = recordUpload(s, a.mergedText, a.merge.merged, a.merge.texts, a.localKept ? nullptr : &*a.localForm))
    return ends(*err);
  std::string body = "{\"revision\":" + std::to_string(a.remote.revision) + ",\"snapshot\":" + a.mergedText + "}";
  CloudWorkspace confirmed;
  const StrictValue readConfirmed = strictCloudWorkspace(&confirmed);
  Err err =
      cloudExchange(s, "PUT", "/v1/workspace", std::move(body), &readConfirmed, true);
  if (err && err->hasCode(code::CLOUD_CONFLICT)) {
    s.state<CloudState>().conflict.reset();
    return nextAttempt();
  }
  if (err) return ends(*err);
  if (!confirmedSnapshot(confirmed, a.remote.revision, a.mergedText))
    return ends(invalid("Cloud did not confirm the synchronized snapshot"));
  a.revision = confirmed.revision;
  return std::nullopt;
}

// Local data changed meanwhile: the local snapshot this attempt merged is the next one's base,
// and after an upload the service took it is saved as the base at once. Caller holds cloudMu and mu.
AttemptEnd rebaseOnLocalLocked(const SyncReach& s, SyncBase& base, Attempt& a) {
  if (a.revision == a.remote.revision) {
    base.snapshot = std::make_shared<const TextedSnapshot>(std::move(*a.localForm));
    base.text.clear();
    return {};
  }
  auto agreed = recordAgreedBaseLocked(s, std::move(*a.localForm), a.revision);
  if (!agreed) return {agreed.error()};
  base.snapshot = std::move(*agreed);
  base.text = s.state<CloudState>().account.base.text;
  return {};
}

// Record: under mu, the merged snapshot becomes the local data and the base, with the new
// revision and the time, through one commit; then the stored conflicts go.
AttemptEnd recordSync(const SyncReach& s, SyncBase& base, Attempt& a) {
  CloudState& cloud = s.state<CloudState>();
  const CloudPrivate& account = cloud.account;
  CloudSyncResult out;
  {
    std::lock_guard<std::mutex> lk(s.lock<CatalogState>());
    if (s.services().localGenerationLocked() != a.generation) return rebaseOnLocalLocked(s, base, a);
    if (auto err = validateCloudLiveLocked(s, a.merge.merged)) return {*err};
    // The new state is the current one with a new base: the old base's text is not copied.
    RawJSON oldBase = std::move(cloud.account.base);
    CloudPrivate next = account;
    cloud.account.base = std::move(oldBase);
    next.base.text = std::move(a.mergedText);
    next.upload.reset();
    next.revision = a.revision;
    next.lastSyncAt = nowNano();
    Err applied = a.localKept ? applyCloudStateLocked(s, next) : applyCloudLocked(s, a.merge.merged, next);
    wipeString(next.token);
    if (applied) return {*applied};
    out.lastSyncAt = account.lastSyncAt;
    out.connections = a.merge.merged.connections.size();
    out.projects = a.merge.merged.projects.size();
    rememberBase(account.base.text, TextedSnapshot{std::move(a.merge.merged), std::move(a.merge.texts)});
  }
  dropCloudConflictsLocked(cloud);
  out.status = "synced";
  out.revision = a.revision;
  return {std::move(out)};
}

// One attempt, phase by phase; the requested resolution belongs to the first attempt only.
AttemptEnd syncAttempt(const SyncReach& s, SyncBase& base, const std::string& wanted, bool downloadOnly) {
  Attempt a;
  a.downloadOnly = downloadOnly;
  if (auto err = fetchRemote(s, base, a)) return {*err};
  if (auto err = readLocal(s, a)) return {*err};
  if (auto err = formSides(s.state<CloudState>().account, base, a)) return {*err};
  if (auto end = mergeSides(s.state<CloudState>(), base, a, wanted)) return std::move(*end);
  if (auto end = checkMerged(s, base, a)) return std::move(*end);
  if (auto end = uploadMerged(s, a)) return std::move(*end);
  return recordSync(s, base, a);
}

}  // namespace

Result<CloudSyncResult> syncCloud(const SyncReach& s, const std::string& resolution, bool downloadOnly) {
  auto base = readSyncBase(s.state<CloudState>(), downloadOnly);
  if (!base) return base.error();
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    AttemptEnd end = syncAttempt(s, *base, attempt == 0 ? resolution : std::string(), downloadOnly);
    if (end.answer) return std::move(*end.answer);
  }
  return cloudFailure(code::CLOUD_BUSY, "Workspace changed during synchronization; try again");
}

}  // namespace kv
