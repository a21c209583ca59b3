// The dispatcher: service-wide guards in a fixed order, the method table and the inline methods.
#include "src/server.hpp"

#include "base/json.hpp"
#include "base/methods.hpp"

#include <algorithm>

namespace kv {

// The handlers built so far, bound to rows of the method table by name. A row with no binding
// answers METHOD_NOT_FOUND until its handler is built.
std::span<const MethodBinding> Server::methodBindings() {
  static constexpr MethodBinding kBindings[] = {
      {"key.list", &Server::keyList, nullptr},
      {"key.generate", &Server::generateKey, nullptr},
      {"connection.list", &Server::listConnections, nullptr},
      {"connection.upsert", &Server::upsertConnection, nullptr},
      {"connection.delete", &Server::connectionDelete, nullptr},
      {"session.open", &Server::openSession, nullptr},
      {"session.list", &Server::sessionList, nullptr},
      {"operation.get", &Server::getOperation, nullptr},
      {"operation.list", &Server::operationList, nullptr},
      {"operation.approve", &Server::approveOperation, nullptr},
      {"operation.interrupt", &Server::interruptOperation, nullptr},
      {"health.get", &Server::healthMethod, nullptr},
      {"preset.list", &Server::presetListMethod, nullptr},
      {"preset.prepare", &Server::presetPrepareMethod, nullptr},
      // ---- projects ----
      {"project.list", &Server::projectListMethod, nullptr},
      {"project.upsert", &Server::projectUpsertMethod, nullptr},
      {"project.delete", &Server::projectDeleteMethod, nullptr},
      {"project.history", &Server::projectHistoryMethod, nullptr},
      {"project.restore", &Server::projectRestoreMethod, nullptr},
      {"project.activity", &Server::projectActivityMethod, nullptr},
      {"project.activity.append", &Server::projectActivityAppendMethod, nullptr},
      {"project.context", &Server::projectContextMethod, nullptr},
      {"project.runbook.prepare", &Server::projectRunbookPrepareMethod, nullptr},
      {"session.read", nullptr, &Server::readSession},
      {"session.write", nullptr, &Server::writeSession},
      {"session.resize", nullptr, &Server::resizeSession},
      {"session.policy", nullptr, &Server::setPolicy},
      {"session.takeover", nullptr, &Server::takeover},
      {"session.close", nullptr, &Server::closeSessionMethod},
      {"operation.run", nullptr, &Server::runOperation},
      {"files.list", nullptr, &Server::fileList},
      {"files.read", nullptr, &Server::fileRead},
      {"files.write", nullptr, &Server::fileWrite},
      {"key.install", nullptr, &Server::installKey},
      {"metrics.get", nullptr, &Server::metricsMethod},
      {"network.get", nullptr, &Server::networkMethod},
  };
  return kBindings;
}

const MethodBinding* Server::findBinding(std::string_view name) {
  for (const auto& b : methodBindings())
    if (b.name == name) return &b;
  return nullptr;
}

std::vector<std::string_view> Server::boundMethods(MethodRoute route) {
  std::vector<std::string_view> out;
  for (const auto& b : methodBindings())
    if ((route == MethodRoute::Plain && b.plain) || (route == MethodRoute::Session && b.session))
      out.push_back(b.name);
  return out;
}

Result<SessionPtr> Server::session(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return RPCError::notFound("Session not found");
  return it->second;
}

Result<Json> Server::Call(const std::string& actor, const std::string& client, const std::string& method,
                          std::string_view raw) {
  std::optional<Actor> who = parseActor(actor);
  if (!who) return RPCError::forbidden("Unknown actor");
  const MethodInfo* info = findMethodInfo(method);
  if (info && info->route == MethodRoute::Update) return handleUpdate(*who, method, raw);

  std::shared_lock<std::shared_mutex> gate(workGate);
  if (updateBlocksCalls())
    return RPCError{code::UPDATE_IN_PROGRESS, "An application update is being installed; try again after restart", {}};
  Result<Json> result = dispatch(*who, client, method, info, raw);
  if (result.ok() && info && info->wake) cloudWake.post();
  return result;
}

Result<Json> Server::dispatch(Actor actor, const std::string& client, const std::string& method,
                              const MethodInfo* info, std::string_view raw) {
  if (actor == Actor::Mcp && !mcpAllowed(method)) return RPCError::forbidden("This method is not exposed to MCP");
  {
    std::lock_guard<std::mutex> lk(mu);
    if (cloudStorageBlocked)
      return RPCError{code::CLOUD_STORAGE_ERROR, "Restart Kestrelvane to recover an interrupted local save", {}};
  }
  // ---- transfers: uploads, then downloads and archive jobs ----
  if (auto handled = handleUpload(actor, client, method, raw)) return std::move(*handled);
  if (auto handled = handleFileTransfer(actor, client, method, raw)) return std::move(*handled);

  // ---- file workspace ----
  if (auto handled = handleFileWorkspace(actor, method, raw)) return std::move(*handled);

  // ---- cloud account: every "cloud." name ----
  if (auto handled = handleCloud(actor, method, raw)) return std::move(*handled);

  // The family handlers are not built yet: each answers its own METHOD_NOT_FOUND.
  if (MethodFamily family = claimingFamily(method); family != MethodFamily::None)
    return RPCError::methodNotFound(unknownFamilyMethod(family, method));

  const MethodBinding* bound = findBinding(method);
  if (!info || !bound) return RPCError::methodNotFound();
  CallContext ctx{actor, client, method};
  if (info->route == MethodRoute::Plain && bound->plain) return (this->*bound->plain)(ctx, raw);
  if (info->route != MethodRoute::Session || !bound->session) return RPCError::methodNotFound();
  SessionParams params;
  if (auto err = decodeSessionParams(raw, params)) return *err;
  auto found = session(params.sessionId);
  if (!found) return found.error();
  return (this->*bound->session)(ctx, *found, params);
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

Result<Json> Server::operationList(const CallContext& ctx, std::string_view raw) {
  std::optional<bool> includeOutput;
  Decoder d;
  d.field("includeOutput", &includeOutput);
  if (auto err = d.decode(raw)) return *err;
  bool withOutput = includeOutput.value_or(true);
  std::lock_guard<std::mutex> lk(mu);
  Json out = Json::array();
  for (const auto& op : operations.newestFirst()) out.push_back(opSnapshotOutput(*op, withOutput, ctx.actor));
  return out;
}

Result<Json> Server::connectionDelete(const CallContext&, std::string_view raw) {
  IdParams p;
  if (auto err = decodeIdParams(raw, p)) return *err;
  std::lock_guard<std::mutex> lk(mu);
  auto it = connections.find(p.id);
  if (it == connections.end()) return RPCError::notFound("Connection not found");
  Connection saved = it->second;
  connections.erase(it);
  if (auto err = saveLocked()) {
    connections[p.id] = saved;
    return *err;
  }
  return Json{{"ok", true}};
}

}  // namespace kv
