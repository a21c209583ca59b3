// file.pin.* and file.history.*: pins per connection and the saved versions of edited files, and
// the version that files.write keeps of the content it replaced.
#include "src/file_history_rpc.hpp"

#include "src/file_history.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "src/method_rows.hpp"
#include "src/remote_paths.hpp"
#include "src/validation.hpp"
#include "src/vocabulary.hpp"
#include "src/session_reads.hpp"
#include "src/catalog_reads.hpp"

#include <algorithm>
#include <set>

namespace kv {
namespace {

// Answers the pin and file history methods from one workspace store, which each call loads from
// disk under the workspace lock. The table at the end ties each method name to a decoder and a
// handler, and the handlers pass on to shared routines that do the checks and the store work.
// Access is checked against the catalogue and the sessions first, with that lock released before
// the workspace lock is taken. Pin changes are for the human alone and rewrite the store; history
// calls only read it. Listing pins and reading history are also open to other actors, within what
// an open session lets them read.
RPCError humanOnly() { return RPCError::forbidden("This action is available only in the Kestrelvane app"); }
// One reply covers a malformed connection id, path or label, so the caller is not told which of
// them was refused.
RPCError badPin() { return RPCError::invalidParams("Pin an absolute path with a short label"); }

struct FileHistoryParams {
  std::string sessionId;
  std::string path;
  std::string id;
};

Err decodeFileHistoryParams(std::string_view raw, FileHistoryParams& out) {
  Decoder d;
  d.field("sessionId", &out.sessionId).field("path", &out.path).field("id", &out.id);
  return d.decode(raw);
}

// A list entry leaves the content out and gives its size instead; the content comes only from
// historyVersion, one version at a time.
Json historyItem(const FileVersion& v) {
  return Json{{"id", v.id}, {"path", v.path}, {"revision", v.revision}, {"createdAt", v.createdAt}, {"size", v.size}};
}

Json historyVersion(const FileVersion& v) {
  return Json{
      {"id", v.id}, {"path", v.path}, {"content", v.content}, {"revision", v.revision}, {"createdAt", v.createdAt}};
}

// A sensitive path never reaches the activity text: the guarded wording stands alone, while the
// plain wording has the path appended.
std::string pinActivity(const char* plain, const char* guarded, const std::string& path) {
  return sensitivePath(path) ? std::string(guarded) : plain + path;
}

// What the pin rows reach: a pin's connection must be in the catalogue, and an actor other than
// the human needs an open session of it (the session table) that it may read; both under the
// server's mu, which is never held with the workspace's.
using PinReach = Reach<CatalogState, SessionTable, FileWorkspaceState>;
using PinCall = ReachCall<PinReach>;

// NOT_FOUND for an unknown connection; another actor than the human needs an open session of
// the connection that it may read. Takes Server::mu; never called with the workspace's mu held.
Err fileConnectionAccess(const PinReach& reach, const std::string& connectionId, Actor actor) {
  bool known = false;
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lk(reach.lock<CatalogState>());
    known = findConnectionLocked(reach.state<CatalogState>(), connectionId) != nullptr;
    // The session pointers are copied out so that the snapshots and canRead below run with the
    // lock released.
    all = allSessionsLocked(reach.state<SessionTable>());
  }
  // This comes before the human's early return, so the human gets NOT_FOUND too; deleteFilePin
  // relies on that to recognise a deleted connection.
  if (!known) return RPCError::notFound("Connection not found");
  if (actor == Actor::Human) return std::nullopt;
  for (const auto& s : all) {
    SessionInfo info = s->snapshot();
    // canRead returns an error when reading is refused, so an empty result means allowed. One such
    // session is enough.
    if (info.connectionId == connectionId && info.status == SessionStatus::Open && !canRead(*s, actor))
      return std::nullopt;
  }
  return RPCError{code::PERMISSION_REQUIRED, "The user must allow reading an open session for this server", {}};
}

Result<Json> listFilePins(const PinReach& reach, const std::string& connectionId, Actor actor) {
  // Only the human may leave the id empty to see the pins of every connection; from another actor
  // an empty id is looked up like any other.
  const bool everyConnection = actor == Actor::Human && connectionId.empty();
  std::set<std::string> existing;
  if (everyConnection) {
    std::lock_guard<std::mutex> lk(reach.lock<CatalogState>());
    for (const auto& [id, c] : connectionsLocked(reach.state<CatalogState>())) existing.insert(id);
  } else if (auto err = fileConnectionAccess(reach, connectionId, actor)) {
    return *err;
  }
  Json out = Json::array();
  {
    std::lock_guard<std::mutex> lk(reach.lock<FileWorkspaceState>());
    auto store = loadFileWorkspace(fileWorkspaceFile(reach.services().dataDirectory()));
    if (!store) return store.error();
    for (const auto& p : store->pins) {
      // The full list drops pins whose connection is gone: with pins for A and B but only A in the
      // catalogue, only A's are returned.
      if (everyConnection ? existing.count(p.connectionId) == 0 : p.connectionId != connectionId) continue;
      // Sensitive paths are left out silently for other actors, with no error to show that such a
      // pin exists.
      if (actor != Actor::Human && sensitivePath(p.path)) continue;
      out.push_back(toJson(p));
    }
  }
  // Read permission may have been withdrawn while the store was read.
  if (!everyConnection)
    if (auto err = fileConnectionAccess(reach, connectionId, actor)) return *err;
  return out;
}

// Connection id and path together identify a pin. Pinning the same pair again replaces the stored
// entry in place, label included, and the pin is returned with the label that pinLabel produced.
Result<FilePin> upsertFilePin(const PinReach& reach, FilePin pin, Actor actor) {
  if (actor != Actor::Human) return humanOnly();
  if (auto err = fileConnectionAccess(reach, pin.connectionId, actor)) return *err;
  // A caller may give a connection any id; the store keeps pins of well-formed ids only.
  if (!validProjectID(pin.connectionId) || !validWorkspacePath(pin.path)) return badPin();
  auto label = pinLabel(pin.label, pin.path);
  if (!label) return badPin();
  pin.label = std::move(*label);

  // The lock stays held from load to save; released in between, two calls could load the same
  // store and the later save would lose the earlier change.
  std::lock_guard<std::mutex> lk(reach.lock<FileWorkspaceState>());
  const std::string file = fileWorkspaceFile(reach.services().dataDirectory());
  auto store = loadFileWorkspace(file);
  if (!store) return store.error();
  auto& pins = store->pins;
  auto same = std::find_if(pins.begin(), pins.end(), [&](const FilePin& p) {
    return p.connectionId == pin.connectionId && p.path == pin.path;
  });
  // A replacement adds no entry, so it skips the limits and a pin can be relabelled even when the
  // store is full.
  if (same != pins.end()) {
    *same = pin;
  } else {
    const auto ofConnection = std::count_if(pins.begin(), pins.end(),
                                            [&](const FilePin& p) { return p.connectionId == pin.connectionId; });
    if (static_cast<size_t>(ofConnection) >= kMaxPinsPerConnection || pins.size() >= kMaxPins)
      return RPCError{code::LIMIT_EXCEEDED, "A server supports 64 pinned paths", {}};
    pins.push_back(pin);
  }
  // The store changed here is a local copy, so a failed save leaves nothing in memory to undo.
  if (auto err = saveFileWorkspace(file, *store)) return *err;
  return pin;
}

Err deleteFilePin(const PinReach& reach, const std::string& connectionId, const std::string& path, Actor actor) {
  if (actor != Actor::Human) return humanOnly();
  // The pins of a deleted connection stay in the store; the user may still remove them.
  auto access = fileConnectionAccess(reach, connectionId, actor);
  const bool orphan = access && access->hasCode(code::NOT_FOUND);
  if (access && !orphan) return access;

  std::lock_guard<std::mutex> lk(reach.lock<FileWorkspaceState>());
  const std::string file = fileWorkspaceFile(reach.services().dataDirectory());
  auto store = loadFileWorkspace(file);
  if (!store) return store.error();
  auto& pins = store->pins;
  auto ofConnection = [&](const FilePin& p) { return p.connectionId == connectionId; };
  // A missing connection is an error only when it has no pins left. If it still has /a, deleting
  // /b succeeds and removes nothing; once /a is removed, the next call returns NOT_FOUND.
  if (orphan && std::none_of(pins.begin(), pins.end(), ofConnection)) return access;
  std::erase_if(pins, [&](const FilePin& p) { return ofConnection(p) && p.path == path; });
  return saveFileWorkspace(file, *store);
}

using FileWorkspaceCall = FamilyCall<FileWorkspaceState>;

// Serves both history methods: an empty id lists the matching versions, possibly none, and any
// other id returns that version with its content or NOT_FOUND. Sensitive paths are refused even to
// the human, unlike in the pin list.
Result<Json> fileVersions(FileWorkspaceCall& call, const SessionPtr& s, const std::string& path, const std::string& id) {
  const Actor actor = call.actor;
  if (s->snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
  if (auto err = canRead(*s, actor)) return *err;
  if (!validWorkspacePath(path))
    return RPCError{code::INVALID_PATH, "Use the absolute path returned when the file was read", {}};
  if (sensitivePath(path))
    return RPCError{code::SENSITIVE_FILE, "Credential files are not stored in local history", {}};

  std::lock_guard<std::mutex> lk(call.lock);
  const std::string file = fileWorkspaceFile(call.services.dataDirectory());
  auto store = loadFileWorkspace(file);
  if (!store) return store.error();
  // Permission is checked again because it may have been withdrawn while this call waited for the
  // lock or loaded the store.
  if (auto err = canRead(*s, actor)) return *err;
  const std::string endpoint = fileEndpoint(s->conn);
  Json items = Json::array();
  // Walks the history from its end, so the entry stored last is listed first.
  for (auto it = store->history.rbegin(); it != store->history.rend(); ++it) {
    // The endpoint must match as well as the connection id, so versions saved under the same id
    // for a different endpoint stay hidden. An id belonging to another path is skipped here too
    // and ends as NOT_FOUND.
    if (it->connectionId != s->conn.id || it->endpoint != endpoint || it->path != path) continue;
    if (id.empty()) items.push_back(historyItem(*it));
    else if (it->id == id) return historyVersion(*it);
  }
  if (!id.empty()) return RPCError::notFound("This file version is no longer in local history");
  return items;
}

// An id sent with a list request is ignored; the empty string selects the list form.
Result<Json> listVersionsMethod(FileWorkspaceCall& c, const SessionPtr& s, const FileHistoryParams& p) {
  return fileVersions(c, s, p.path, std::string());
}

// The version id is checked before the session is looked up (the row has no session guard).
Result<Json> readVersionMethod(FileWorkspaceCall& c, const SessionPtr&, const FileHistoryParams& p) {
  // An empty id has to stop here, since fileVersions would take it as a request for the list.
  if (p.id.empty()) return RPCError::invalidParams(kMsgFileVersionIDRequired);
  auto found = c.services.findSession(p.sessionId);
  if (!found) return found.error();
  return fileVersions(c, *found, p.path, p.id);
}

Result<Json> filePinListMethod(PinCall& c, const FilePin& pin) {
  return listFilePins(c.reach, pin.connectionId, c.actor);
}

Result<Json> filePinUpsertMethod(PinCall& c, const FilePin& pin) {
  auto stored = upsertFilePin(c.reach, pin, c.actor);
  if (!stored) return stored.error();
  // Recorded only after the save succeeded and upsertFilePin has released the workspace lock.
  c.services.recordActivity(stored->connectionId, "file.pinned",
                            pinActivity("Закреплён путь ", "Закреплён защищённый путь", stored->path), c.actor);
  return toJson(*stored);
}

Result<Json> filePinDeleteMethod(PinCall& c, const FilePin& pin) {
  if (auto err = deleteFilePin(c.reach, pin.connectionId, pin.path, c.actor)) return *err;
  c.services.recordActivity(pin.connectionId, "file.unpinned",
                            pinActivity("Откреплён путь ", "Откреплён защищённый путь", pin.path), c.actor);
  return Json{{"ok", true}};
}

// Pin rows use reachRow because they need the catalogue and sessions besides the workspace;
// history rows need only the workspace state and a session.
const MethodRow kRows[] = {
    {method::kFilePinList, reachRow<PinReach, withParams<decodeFilePin, filePinListMethod>>},
    {method::kFilePinUpsert, reachRow<PinReach, withParams<decodeFilePin, filePinUpsertMethod>>},
    {method::kFilePinDelete, reachRow<PinReach, withParams<decodeFilePin, filePinDeleteMethod>>},
    {method::kFileHistoryList, familyRow<FileWorkspaceState, withParams<decodeFileHistoryParams, listVersionsMethod>>},
    {method::kFileHistoryRead, familyRow<FileWorkspaceState, withParams<decodeFileHistoryParams, readVersionMethod>>},
};
}  // namespace

std::span<const MethodRow> fileWorkspaceMethods() { return kRows; }

}  // namespace kv
