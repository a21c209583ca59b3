// The dispatcher: service-wide guards in a fixed order, the method table and the inline methods.
#include "src/server.hpp"

#include "src/json.hpp"

#include <algorithm>
#include <array>

namespace kv {
namespace {

constexpr std::array<const char*, 22> kMcpAllowList = {
    "connection.list", "session.list", "session.read", "files.read", "operation.run",
    "operation.get", "operation.interrupt", "project.list", "project.upsert", "project.delete",
    "project.context", "project.history", "project.restore", "project.activity",
    "project.activity.append", "project.runbook.prepare", "preset.list", "preset.prepare",
    "health.get", "file.pin.list", "file.history.list", "file.history.read"};

bool onMcpAllowList(std::string_view method) {
  return std::find(kMcpAllowList.begin(), kMcpAllowList.end(), method) != kMcpAllowList.end();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

RPCError methodNotFound(const char* message = "Unknown method") { return {"METHOD_NOT_FOUND", message, {}}; }

}  // namespace

const MethodSpec* Server::findMethod(std::string_view name) {
  using R = Route;
  static const MethodSpec table[] = {
      {"update.prepare", false, R::Update, false, nullptr, nullptr},
      {"update.cancel", false, R::Update, false, nullptr, nullptr},
      {"update.shutdown", false, R::Update, false, nullptr, nullptr},
      {"key.list", false, R::Plain, false, &Server::keyList, nullptr},
      {"key.generate", false, R::Plain, true, &Server::generateKey, nullptr},
      {"connection.list", true, R::Plain, false, &Server::listConnections, nullptr},
      {"connection.upsert", false, R::Plain, true, &Server::upsertConnection, nullptr},
      {"connection.delete", false, R::Plain, true, &Server::connectionDelete, nullptr},
      {"session.open", false, R::Plain, true, &Server::openSession, nullptr},
      {"session.list", true, R::Plain, false, &Server::sessionList, nullptr},
      {"operation.get", true, R::Plain, false, &Server::getOperation, nullptr},
      {"operation.list", false, R::Plain, false, &Server::operationList, nullptr},
      {"operation.approve", false, R::Plain, false, &Server::approveOperation, nullptr},
      {"operation.interrupt", true, R::Plain, false, &Server::interruptOperation, nullptr},
      {"health.get", true, R::Plain, false, &Server::healthMethod, nullptr},
      {"preset.list", true, R::Plain, false, &Server::presetListMethod, nullptr},
      {"preset.prepare", true, R::Plain, false, &Server::presetPrepareMethod, nullptr},
      {"project.list", true, R::Plain, false, nullptr, nullptr},
      {"project.upsert", true, R::Plain, true, nullptr, nullptr},
      {"project.delete", true, R::Plain, true, nullptr, nullptr},
      {"project.context", true, R::Plain, false, nullptr, nullptr},
      {"project.history", true, R::Plain, false, nullptr, nullptr},
      {"project.restore", true, R::Plain, true, nullptr, nullptr},
      {"project.activity", true, R::Plain, false, nullptr, nullptr},
      {"project.activity.append", true, R::Plain, false, nullptr, nullptr},
      {"project.runbook.prepare", true, R::Plain, false, nullptr, nullptr},
      {"session.read", true, R::Session, false, nullptr, &Server::readSession},
      {"session.write", false, R::Session, false, nullptr, &Server::writeSession},
      {"session.resize", false, R::Session, false, nullptr, &Server::resizeSession},
      {"session.policy", false, R::Session, false, nullptr, &Server::setPolicy},
      {"session.takeover", false, R::Session, false, nullptr, &Server::takeover},
      {"session.close", false, R::Session, false, nullptr, &Server::closeSessionMethod},
      {"operation.run", true, R::Session, false, nullptr, &Server::runOperation},
      {"files.list", false, R::Session, false, nullptr, &Server::fileList},
      {"files.read", true, R::Session, false, nullptr, &Server::fileRead},
      {"files.write", false, R::Session, false, nullptr, &Server::fileWrite},
      {"key.install", false, R::Session, true, nullptr, &Server::installKey},
      {"metrics.get", false, R::Session, false, nullptr, &Server::metricsMethod},
      {"network.get", false, R::Session, false, nullptr, &Server::networkMethod},
  };
  for (const auto& m : table)
    if (name == m.name) return &m;
  return nullptr;
}

Result<SessionPtr> Server::session(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return RPCError{"NOT_FOUND", "Session not found", {}};
  return it->second;
}

Result<Json> Server::Call(const std::string& actor, const std::string& client, const std::string& method,
                          std::string_view raw) {
  if (actor != "human" && actor != "mcp") return RPCError{"FORBIDDEN", "Unknown actor", {}};
  if (method == "update.prepare" || method == "update.cancel" || method == "update.shutdown")
    return handleUpdate(actor, method, raw);

  std::shared_lock<std::shared_mutex> gate(workGate);
  if (updateBlocksCalls())
    return RPCError{"UPDATE_IN_PROGRESS", "An application update is being installed; try again after restart", {}};
  Result<Json> result = dispatch(actor, client, method, raw);
  if (result.ok()) wakeCloud(method);
  return result;
}

Result<Json> Server::dispatch(const std::string& actor, const std::string& client, const std::string& method,
                              std::string_view raw) {
  if (actor == "mcp" && !onMcpAllowList(method))
    return RPCError{"FORBIDDEN", "This method is not exposed to MCP", {}};
  {
    std::lock_guard<std::mutex> lk(mu);
    if (cloudStorageBlocked)
      return RPCError{"CLOUD_STORAGE_ERROR", "Restart Kestrelvane to recover an interrupted local save", {}};
  }
  if (auto family = routeFamily(actor, client, method, raw)) return std::move(*family);

  const MethodSpec* spec = findMethod(method);
  CallContext ctx{actor, client, method};
  if (!spec || spec->route == Route::Update || spec->route == Route::Family) return methodNotFound();
  if (spec->route == Route::Plain) {
    if (!spec->plain) return methodNotFound();
    return (this->*spec->plain)(ctx, raw);
  }
  if (!spec->session) return methodNotFound();
  SessionParams params;
  if (auto err = decodeSessionParams(raw, params)) return *err;
  auto found = session(params.sessionId);
  if (!found) return found.error();
  return (this->*spec->session)(ctx, *found, params);
}

// Handlers that claim whole name families, tried in a fixed order.
std::optional<Result<Json>> Server::routeFamily(const std::string&, const std::string&, const std::string& method,
                                                std::string_view) {
  if (startsWith(method, "cloud.")) {
    if (startsWith(method, "cloud.vault.")) return Result<Json>(methodNotFound("Unknown credential vault method"));
    return Result<Json>(methodNotFound("Unknown cloud method"));
  }
  if (startsWith(method, "files.upload.")) return Result<Json>(methodNotFound("Unknown upload method"));
  if (startsWith(method, "files.download.") || startsWith(method, "files.archive."))
    return Result<Json>(methodNotFound("Unknown file transfer method"));
  if (method == "file.pin.list" || method == "file.pin.upsert" || method == "file.pin.delete" ||
      method == "file.history.list" || method == "file.history.read")
    return Result<Json>(methodNotFound());
  return std::nullopt;
}

void Server::wakeCloud(const std::string& method) {
  static const char* const kWakes[] = {"cloud.sync", "cloud.login", "cloud.register", "cloud.configure",
                                       "key.generate", "key.install", "session.open", "connection.upsert",
                                       "connection.delete", "project.upsert", "project.delete",
                                       "project.restore"};
  bool wake = std::find_if(std::begin(kWakes), std::end(kWakes), [&](const char* m) { return method == m; }) !=
              std::end(kWakes);
  if (startsWith(method, "cloud.vault.") && method != "cloud.vault.status") wake = true;
  if (wake) cloudWake.post();
}

// ---- inline methods ----

Result<Json> Server::keyList(const CallContext&, std::string_view) {
  std::vector<Key> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [id, k] : keys) list.push_back(k);
  }
  std::stable_sort(list.begin(), list.end(), [](const Key& a, const Key& b) { return a.Name < b.Name; });
  Json out = Json::array();
  for (const auto& k : list) out.push_back(toJson(k));
  return out;
}

Result<Json> Server::sessionList(const CallContext&, std::string_view) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [id, s] : sessions) all.push_back(s);
  }
  std::vector<SessionInfo> infos;
  infos.reserve(all.size());
  for (const auto& s : all) infos.push_back(s->snapshot());
  std::stable_sort(infos.begin(), infos.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.CreatedAt < b.CreatedAt; });
  Json out = Json::array();
  for (const auto& i : infos) out.push_back(toJson(i));
  return out;
}

Result<Json> Server::operationList(const CallContext&, std::string_view raw) {
  std::optional<bool> includeOutput;
  Decoder d;
  d.field("includeOutput", &includeOutput);
  if (auto err = d.decode(raw)) return *err;
  bool withOutput = includeOutput.value_or(true);
  std::lock_guard<std::mutex> lk(mu);
  std::vector<OperationPtr> ops;
  for (const auto& [id, op] : operations) ops.push_back(op);
  std::sort(ops.begin(), ops.end(), [](const OperationPtr& a, const OperationPtr& b) { return a->order > b->order; });
  Json out = Json::array();
  for (const auto& op : ops) out.push_back(opSnapshotOutput(*op, withOutput));
  return out;
}

Result<Json> Server::connectionDelete(const CallContext&, std::string_view raw) {
  IdParams p;
  if (auto err = decodeIdParams(raw, p)) return *err;
  std::lock_guard<std::mutex> lk(mu);
  auto it = connections.find(p.id);
  if (it == connections.end()) return RPCError{"NOT_FOUND", "Connection not found", {}};
  Connection saved = it->second;
  connections.erase(it);
  if (auto err = saveLocked()) {
    connections[p.id] = saved;
    return *err;
  }
  return Json{{"ok", true}};
}

}  // namespace kv
