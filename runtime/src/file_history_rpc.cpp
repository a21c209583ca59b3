// file.pin.* and file.history.*: pins per connection and the saved versions of edited files, and
// the version that files.write keeps of the content it replaced.
#include "src/server.hpp"

#include "base/json.hpp"
#include "src/file_history.hpp"
#include "src/remote_paths.hpp"
#include "src/validation.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <set>

namespace kv {
namespace {

RPCError humanOnly() { return RPCError::forbidden("This action is available only in the Kestrelvane app"); }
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

Json historyItem(const FileVersion& v) {
  return Json{{"id", v.id}, {"path", v.path}, {"revision", v.revision}, {"createdAt", v.createdAt}, {"size", v.size}};
}

Json historyVersion(const FileVersion& v) {
  return Json{
      {"id", v.id}, {"path", v.path}, {"content", v.content}, {"revision", v.revision}, {"createdAt", v.createdAt}};
}

std::string pinActivity(const char* plain, const char* guarded, const std::string& path) {
  return sensitivePath(path) ? std::string(guarded) : plain + path;
}

}  // namespace

std::optional<Result<Json>> Server::handleFileWorkspace(Actor actor, const std::string& method, std::string_view raw) {
  if (method == "file.history.list" || method == "file.history.read") {
    FileHistoryParams p;
    if (auto err = decodeFileHistoryParams(raw, p)) return Result<Json>(*err);
    const bool read = method == "file.history.read";
    if (read && p.id.empty()) return Result<Json>(RPCError::invalidParams("A file version ID is required"));
    auto s = session(p.sessionId);
    if (!s) return Result<Json>(s.error());
    return fileVersions(*s, p.path, read ? p.id : std::string(), actor);
  }
  if (method != "file.pin.list" && method != "file.pin.upsert" && method != "file.pin.delete") return std::nullopt;
  FilePin pin;
  if (auto err = decodeFilePin(raw, pin)) return Result<Json>(*err);
  if (method == "file.pin.list") return listFilePins(pin.connectionId, actor);
  if (method == "file.pin.upsert") {
    auto stored = upsertFilePin(pin, actor);
    if (!stored) return Result<Json>(stored.error());
    recordActivity(stored->connectionId, "file.pinned",
                   pinActivity("Закреплён путь ", "Закреплён защищённый путь", stored->path), actor);
    return Result<Json>(toJson(*stored));
  }
  if (auto err = deleteFilePin(pin.connectionId, pin.path, actor)) return Result<Json>(*err);
  recordActivity(pin.connectionId, "file.unpinned",
                 pinActivity("Откреплён путь ", "Откреплён защищённый путь", pin.path), actor);
  return Result<Json>(Json{{"ok", true}});
}

Err Server::fileConnectionAccess(const std::string& connectionId, Actor actor) {
  bool known = false;
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    known = connections.count(connectionId) > 0;
    for (const auto& [id, s] : sessions) all.push_back(s);
  }
  if (!known) return RPCError::notFound("Connection not found");
  if (actor == Actor::Human) return std::nullopt;
  for (const auto& s : all) {
    SessionInfo info = s->snapshot();
    if (info.ConnectionID == connectionId && info.Status == SessionStatus::Open && !canRead(*s, actor))
      return std::nullopt;
  }
  return RPCError{code::PERMISSION_REQUIRED, "The user must allow reading an open session for this server", {}};
}

Result<Json> Server::listFilePins(const std::string& connectionId, Actor actor) {
  const bool everyConnection = actor == Actor::Human && connectionId.empty();
  std::set<std::string> existing;
  if (everyConnection) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [id, c] : connections) existing.insert(id);
  } else if (auto err = fileConnectionAccess(connectionId, actor)) {
    return *err;
  }
  Json out = Json::array();
  {
    std::lock_guard<std::mutex> lk(fileMu);
    auto store = loadFileWorkspaceLocked();
    if (!store) return store.error();
    for (const auto& p : store->pins) {
      if (everyConnection ? existing.count(p.connectionId) == 0 : p.connectionId != connectionId) continue;
      if (actor != Actor::Human && sensitivePath(p.path)) continue;
      out.push_back(toJson(p));
    }
  }
  // Read permission may have been withdrawn while the store was read.
  if (!everyConnection)
    if (auto err = fileConnectionAccess(connectionId, actor)) return *err;
  return out;
}

Result<FilePin> Server::upsertFilePin(FilePin pin, Actor actor) {
  if (actor != Actor::Human) return humanOnly();
  if (auto err = fileConnectionAccess(pin.connectionId, actor)) return *err;
  // A caller may give a connection any id; the store keeps pins of well-formed ids only.
  if (!validProjectID(pin.connectionId) || !validWorkspacePath(pin.path)) return badPin();
  auto label = pinLabel(pin.label, pin.path);
  if (!label) return badPin();
  pin.label = std::move(*label);

  std::lock_guard<std::mutex> lk(fileMu);
  auto store = loadFileWorkspaceLocked();
  if (!store) return store.error();
  auto& pins = store->pins;
  auto same = std::find_if(pins.begin(), pins.end(), [&](const FilePin& p) {
    return p.connectionId == pin.connectionId && p.path == pin.path;
  });
  if (same != pins.end()) {
    *same = pin;
  } else {
    const auto ofConnection = std::count_if(pins.begin(), pins.end(),
                                            [&](const FilePin& p) { return p.connectionId == pin.connectionId; });
    if (static_cast<size_t>(ofConnection) >= kMaxPinsPerConnection || pins.size() >= kMaxPins)
      return RPCError{code::LIMIT_EXCEEDED, "A server supports 64 pinned paths", {}};
    pins.push_back(pin);
  }
  if (auto err = saveFileWorkspaceLocked(*store)) return *err;
  return pin;
}

Err Server::deleteFilePin(const std::string& connectionId, const std::string& path, Actor actor) {
  if (actor != Actor::Human) return humanOnly();
  // The pins of a deleted connection stay in the store; the user may still remove them.
  auto access = fileConnectionAccess(connectionId, actor);
  const bool orphan = access && access->hasCode(code::NOT_FOUND);
  if (access && !orphan) return access;

  std::lock_guard<std::mutex> lk(fileMu);
  auto store = loadFileWorkspaceLocked();
  if (!store) return store.error();
  auto& pins = store->pins;
  auto ofConnection = [&](const FilePin& p) { return p.connectionId == connectionId; };
  if (orphan && std::none_of(pins.begin(), pins.end(), ofConnection)) return access;
  std::erase_if(pins, [&](const FilePin& p) { return ofConnection(p) && p.path == path; });
  return saveFileWorkspaceLocked(*store);
}

Result<Json> Server::fileVersions(const SessionPtr& s, const std::string& path, const std::string& id, Actor actor) {
  if (s->snapshot().Status != SessionStatus::Open) return RPCError::sessionClosed();
  if (auto err = canRead(*s, actor)) return *err;
  if (!validWorkspacePath(path))
    return RPCError{code::INVALID_PATH, "Use the absolute path returned when the file was read", {}};
  if (sensitivePath(path))
    return RPCError{code::SENSITIVE_FILE, "Credential files are not stored in local history", {}};

  std::lock_guard<std::mutex> lk(fileMu);
  auto store = loadFileWorkspaceLocked();
  if (!store) return store.error();
  if (auto err = canRead(*s, actor)) return *err;
  const std::string endpoint = fileEndpoint(s->conn);
  Json items = Json::array();
  for (auto it = store->history.rbegin(); it != store->history.rend(); ++it) {
    if (it->connectionId != s->conn.ID || it->endpoint != endpoint || it->path != path) continue;
    if (id.empty()) items.push_back(historyItem(*it));
    else if (it->id == id) return historyVersion(*it);
  }
  if (!id.empty()) return RPCError::notFound("This file version is no longer in local history");
  return items;
}

Result<bool> Server::rememberFileVersionLocked(const SessionPtr& s, const std::string& path,
                                               const std::string& oldContent, const std::string& newContent) {
  // What the loader would refuse is never stored: a path outside the workspace rule (files.write
  // takes any name the server has), a connection id that is not well-formed, an oversized version.
  if (!validWorkspacePath(path) || !validProjectID(s->conn.ID) || oldContent.size() > kMaxVersionBytes) return false;
  if (sensitivePath(path) || secretContent(oldContent) || secretContent(newContent) || !textFile(oldContent))
    return false;
  const std::string oldRevision = revision(oldContent);
  if (oldRevision == revision(newContent)) return false;

  auto store = loadFileWorkspaceLocked();
  if (!store) return store.error();
  FileVersion v;
  v.id = newID("filever_");
  v.connectionId = s->conn.ID;
  v.endpoint = fileEndpoint(s->conn);
  v.path = path;
  v.revision = oldRevision;
  v.createdAt = now();
  v.size = static_cast<int64_t>(oldContent.size());
  v.content = oldContent;
  const std::string newId = v.id;
  store->history.push_back(std::move(v));
  pruneVersions(store->history);
  if (auto err = saveFileWorkspaceLocked(*store)) return *err;
  if (store->history.empty() || store->history.back().id != newId)
    return RPCError{code::HISTORY_CAPACITY, "Pinned paths leave no room for this file version", {}};
  return true;
}

Result<FileWorkspaceStore> Server::loadFileWorkspaceLocked() { return loadFileWorkspace(dataDir + "/" + kFileWorkspaceName); }

Err Server::saveFileWorkspaceLocked(FileWorkspaceStore& store) {
  return saveFileWorkspace(dataDir + "/" + kFileWorkspaceName, store);
}

}  // namespace kv
