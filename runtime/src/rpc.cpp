// The dispatcher: service-wide guards in a fixed order, then the guard columns of the method's
// row, then its handler. The families' rows are the one binding of names to handlers.
#include "src/server.hpp"

#include "src/catalog_rpc.hpp"
#include "src/cloud_loop.hpp"
#include "src/cloud_rpc.hpp"
#include "src/collectors_rpc.hpp"
#include "src/file_history_rpc.hpp"
#include "src/file_transfers_rpc.hpp"
#include "src/files.hpp"
#include "src/key_install_rpc.hpp"
#include "src/operations_rpc.hpp"
#include "src/project_activity.hpp"
#include "src/projects_rpc.hpp"
#include "src/session_rpc.hpp"
#include "src/storage_guard.hpp"
#include "src/update.hpp"
#include "src/update_rpc.hpp"
#include "src/upload_rpc.hpp"
#include "src/vault_rpc.hpp"

#include "base/json.hpp"
#include "base/methods.hpp"
#include "src/method_rows.hpp"

#include <unordered_map>

namespace kv {
namespace {

using Family = std::span<const MethodRow> (*)();
constexpr Family kFamilies[] = {
    catalogMethods,  keyInstallMethods,    sessionMethods, operationMethods, fileMethods,  collectorMethods,
    uploadMethods,   transferMethods,      fileWorkspaceMethods, projectMethods, cloudMethods, vaultMethods,
    updateMethods,
};

using PrefixFamily = std::span<const PrefixRow> (*)();
// Consulted only for names that have no row in kFamilies.
constexpr PrefixFamily kPrefixFamilies[] = {uploadPrefixes, transferPrefixes, cloudPrefixes, vaultPrefixes};

// Built once, on the first lookup; initialising a local static is thread-safe. The map holds views
// and pointers into the families' rows, so those must live as long as the process. emplace keeps
// the first entry, so if two rows share a name, the family listed earlier wins.
const std::unordered_map<std::string_view, const MethodRow*>& rowsByName() {
  static const auto byName = [] {
    std::unordered_map<std::string_view, const MethodRow*> m;
    for (const MethodRow* row : allMethodRows()) m.emplace(row->info.name, row);
    return m;
  }();
  return byName;
}

}  // namespace

std::vector<const MethodRow*> allMethodRows() {
  std::vector<const MethodRow*> out;
  for (Family family : kFamilies)
    for (const MethodRow& row : family()) out.push_back(&row);
  return out;
}

const MethodRow* findMethodRow(std::string_view name) {
  const auto& byName = rowsByName();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// Matches by address, not by text: a row is found only if its prefix is the very object that
// findMethodPrefix returned. A copy with the same text would not be recognised.
const PrefixRow* findPrefixRow(std::string_view name) {
  const MethodPrefix* prefix = findMethodPrefix(name);
  if (!prefix) return nullptr;
  for (PrefixFamily family : kPrefixFamilies)
    for (const PrefixRow& row : family())
      if (&row.prefix == prefix) return &row;
  return nullptr;
}

// A handshake method returns before the gate, the update check and the storage check, so it still
// answers while an update blocks other calls. Everything else passes the gate, then the update
// check, then dispatch.
Result<Json> Server::Call(const std::string& actor, const std::string& client, const std::string& method,
                          std::string_view raw) {
  std::optional<Actor> who = parseActor(actor);
  if (!who) return RPCError::forbidden("Unknown actor");
  const MethodRow* row = findMethodRow(method);
  if (row && row->info.handshake) {
    if (*who != Actor::Human) return RPCError::forbidden("This action is available only in the Kestrelvane app");
    CallServices services{*this};
    MethodCall call{*who, client, row->info, raw, nullptr, services};
    return row->handler(*this, call);
  }

  // Held shared until the handler has returned, so calls run side by side while anyone taking
  // workGate exclusively waits for those under way. The update check comes after it, so a call
  // that waited here sees the state as it is once the gate opens.
  std::shared_lock<std::shared_mutex> gate(workGate);
  if (updateBlocksCalls(update()))
    return RPCError{code::UPDATE_IN_PROGRESS, "An application update is being installed; try again after restart", {}};
  Result<Json> result = dispatch(*who, client, method, row, raw);
  // Only a successful call wakes the loop; names answered by a prefix row have no row here and
  // never do.
  if (result.ok() && row && row->info.wake) wakeCloudLoop(*this);
  return result;
}

Result<Json> Server::dispatch(Actor actor, const std::string& client, const std::string& method,
                              const MethodRow* row, std::string_view raw) {
  // A name without a row is refused here as well, so an MCP caller gets "forbidden" rather than
  // "method not found" for unknown names, and never reaches the prefix rows.
  if (actor == Actor::Mcp && !(row && row->info.mcp)) return RPCError::forbidden("This method is not exposed to MCP");
  {
    // The lock ends with this block, before any handler runs. std::mutex is not recursive, so a
    // handler that calls storageBlocked would otherwise lock mu twice on one thread.
    std::lock_guard<std::mutex> lk(mu);
    if (auto err = storageBlockedLocked(*this)) return *err;
  }
  CallServices services{*this};
  if (row) {
    MethodCall call{actor, client, row->info, raw, nullptr, services};
    return row->handler(*this, call);
  }
  const PrefixRow* unknown = findPrefixRow(method);
  if (!unknown) return RPCError::methodNotFound();
  // The handler sees the name that was asked for, with the prefix's session guard and defaults for
  // the other fields. This record lives on the stack, so nothing may keep a reference to it after
  // the handler returns.
  const MethodInfo asked{.name = method, .session = unknown->prefix.session};
  MethodCall call{actor, client, asked, raw, nullptr, services};
  return unknown->handler(*this, call);
}

TaskStarter CallServices::taskStarter() const { return server_.taskStarter(); }
const std::string& CallServices::dataDirectory() const { return server_.dataDirectory(); }
Result<SessionPtr> CallServices::findSession(const std::string& id) const { return kv::findSession(server_, id); }
Err CallServices::recordActivity(const std::string& connectionId, const std::string& action,
                                 const std::string& detail, Actor actor) const {
  return kv::recordActivity(reachOf<ProjectState>(server_), connectionId, action, detail, actorName(actor));
}

// For callers that already hold Server::mu; storageBlocked below takes the lock itself and must
// not be called with it held.
Err CallServices::storageBlockedLocked() const { return kv::storageBlockedLocked(server_); }
Err CallServices::storageBlocked() const {
  std::lock_guard<std::mutex> lk(server_.mu);
  return kv::storageBlockedLocked(server_);
}
void CallServices::countLocalSaveLocked() const { ++server_.localGeneration; }
uint64_t CallServices::localGenerationLocked() const { return server_.localGeneration; }

// On success c.session holds the session, except under SessionGuard::None, where it is left as it
// was and sessionId is not looked up. On an error c.session is unchanged.
Err guardSession(MethodCall& c, const std::string& sessionId) {
  if (c.method.session == SessionGuard::None) return std::nullopt;
  auto found = c.services.findSession(sessionId);
  if (!found) return found.error();
  // Guards other than Open accept a session in any status. The status is a snapshot, so the
  // session may still close before the handler uses it.
  if (c.method.session == SessionGuard::Open && (*found)->snapshot().status != SessionStatus::Open)
    return RPCError::sessionClosed();
  c.session = std::move(*found);
  return std::nullopt;
}

}  // namespace kv
