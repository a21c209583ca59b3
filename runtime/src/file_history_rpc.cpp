// file.pin.* and file.history.*: pins per connection and the saved versions of edited files, and
// the version that files.write keeps of the content it replaced.
#include "src/server.hpp"
#include "src/method_rows.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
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

Result<Json> Server::fileVersionsMethod(const MethodCall& c, bool read) {
  FileHistoryParams p;
  if (auto err = decodeFileHistoryParams(c.params, p)) return *err;
  if (read && p.id.empty()) return RPCError::invalidParams(kMsgFileVersionIDRequired);
  return fileVersions(c.session, p.path, read ? p.id : std::string(), c.actor);
}

Result<Json> Server::filePinListMethod(const MethodCall& c) {
  FilePin pin;
  if (auto err = decodeFilePin(c.params, pin)) return *err;
  return listFilePins(pin.connectionId, c.actor);
}

Result<Json> Server::filePinUpsertMethod(const MethodCall& c) {
  FilePin pin;
  if (auto err = decodeFilePin(c.params, pin)) return *err;
  auto stored = upsertFilePin(pin, c.actor);
  if (!stored) return stored.error();
  recordActivity(stored->connectionId, "file.pinned",
                 pinActivity("Закреплён путь ", "Закреплён защищённый путь", stored->path), c.actor);
  return toJson(*stored);
}

Result<Json> Server::filePinDeleteMethod(const MethodCall& c) {
  FilePin pin;
  if (auto err = decodeFilePin(c.params, pin)) return *err;
  if (auto err = deleteFilePin(pin.connectionId, pin.path, c.actor)) return *err;
  recordActivity(pin.connectionId, "file.unpinned",
                 pinActivity("Откреплён путь ", "Откреплён защищённый путь", pin.path), c.actor);
  return Json{{"ok", true}};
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
    if (info.connectionId == connectionId && info.status == SessionStatus::Open && !canRead(*s, actor))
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
  if (s->snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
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
    if (it->connectionId != s->conn.id || it->endpoint != endpoint || it->path != path) continue;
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
  if (!validWorkspacePath(path) || !validProjectID(s->conn.id) || oldContent.size() > kMaxVersionBytes) return false;
  if (sensitivePath(path) || secretContent(oldContent) || secretContent(newContent) || !textFile(oldContent))
    return false;
  const std::string oldRevision = revision(oldContent);
  if (oldRevision == revision(newContent)) return false;

  auto store = loadFileWorkspaceLocked();
  if (!store) return store.error();
  FileVersion v;
  v.id = newID("filever_");
  v.connectionId = s->conn.id;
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

namespace {
const MethodRow kRows[] = {
    {method::kFilePinList, [](MethodCall& c) { return c.server.filePinListMethod(c); }},
    {method::kFilePinUpsert, [](MethodCall& c) { return c.server.filePinUpsertMethod(c); }},
    {method::kFilePinDelete, [](MethodCall& c) { return c.server.filePinDeleteMethod(c); }},
    {method::kFileHistoryList, [](MethodCall& c) { return c.server.fileVersionsMethod(c, false); }},
    {method::kFileHistoryRead, [](MethodCall& c) { return c.server.fileVersionsMethod(c, true); }},
};
}  // namespace

std::span<const MethodRow> fileWorkspaceMethods() { return kRows; }

}  // namespace kv
