// The catalogue's methods: connection.* and key.* over the catalogue and the session table.
#include "src/catalog_rpc.hpp"

#include "src/catalog_store.hpp"
#include "src/method_rows.hpp"
#include "src/server.hpp"
#include "src/storage_guard.hpp"

#include "platform/private_fs.hpp"
#include "base/json.hpp"
#include "src/ssh_keys.hpp"
#include "base/text.hpp"
#include "src/vocabulary.hpp"
#include "src/session_reads.hpp"

#include <unistd.h>

#include <algorithm>

namespace kv {

// The save is counted even if it is then refused or fails. On an error the methods below undo
// their change in memory, so that it does not run ahead of the file.
Err saveCatalogLocked(CatalogState& catalog, const CallServices& services) {
  services.countLocalSaveLocked();  // the caller changed the catalogue in memory already
  if (auto err = services.storageBlockedLocked()) return err;
  return writeCatalog(catalog, services.dataDirectory());
}

Err saveCatalogLocked(Server& server) { return saveCatalogLocked(server.catalog(), CallServices{server}); }

namespace {

// The parameters of key.generate.
struct KeyParams {
  std::string name;
};

Err decodeKeyParams(std::string_view raw, KeyParams& p) {
  Decoder d;
  d.field("name", &p.name);
  return d.decode(raw);
}

// The parameters of connection.delete.
struct IdParams {
  std::string id;
};

Err decodeIdParams(std::string_view raw, IdParams& p) {
  Decoder d;
  d.field("id", &p.id);
  return d.decode(raw);
}

// Creates the private key file exclusively with owner-only access; nothing is left on failure.
Err writeKeyFile(const std::string& path, std::string_view pem) {
  auto f = createPrivateFile(path);
  if (!f) return f.error();
  Err failure;
  if (int e = writeAll(f->get(), pem)) failure = sysError("write " + path, e);
  // An error may show only at close, so that counts as a failed write too; the earlier error wins
  // if there are both.
  int closeErr = f->close();
  if (!failure && closeErr) failure = sysError("close " + path, closeErr);
  // Reached only once this call has created the file, so a file that was already there is not
  // removed.
  if (failure) unlink(path.c_str());
  return failure;
}

using CatalogCall = FamilyCall<CatalogState>;

Result<Json> listConnections(CatalogCall& ctx) {
  std::vector<Connection> list;
  {
    // The lock covers only the copying; sorting and encoding work on the copies.
    std::lock_guard<std::mutex> lk(ctx.lock);
    for (const auto& [id, c] : ctx.state.connections) list.push_back(c);
  }
  // An MCP caller gets no key paths. Only the copies are cleared, not the catalogue.
  if (ctx.actor == Actor::Mcp)
    for (auto& c : list) c.keyPath.clear();
  // The map yields id order and the sort is stable, so connections of the same name stay in id
  // order. Names compare by bytes: "Zeta" comes before "alpha".
  std::stable_sort(list.begin(), list.end(), [](const Connection& a, const Connection& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& c : list) out.push_back(toJson(c));
  return out;
}

// The catalogue and the session table, both under the server's mu: an open session's host, port
// and user stay as they are.
using ConnectionUpsertReach = Reach<CatalogState, SessionTable>;

Result<Json> upsertConnection(ReachCall<ConnectionUpsertReach>& call, const Connection& given) {
  Connection c = given;
  // Comes before the checks and the session comparison: " [::1] " with port 0 becomes "::1" with
  // port 22, so a mere difference in spelling does not count as a change.
  normalizeConnection(c);
  if (auto err = validConnection(c)) return *err;
  // An empty id asks for a new connection. A given id that the catalogue lacks is not an error: it
  // is added under that id.
  if (c.id.empty()) c.id = newID("conn_");

  CatalogState& catalog = call.reach.state<CatalogState>();
  std::lock_guard<std::mutex> lk(call.reach.lock<CatalogState>());
  // Kept for undoing a failed save; it stays empty when the connection is new.
  std::optional<Connection> previous;
  if (auto it = catalog.connections.find(c.id); it != catalog.connections.end()) previous = it->second;
  for (const auto& s : allSessionsLocked(call.reach.state<SessionTable>())) {
    SessionInfo info = s->snapshot();
    // Closed sessions and those of other connections do not stand in the way. Under an open one,
    // the name, group and key path may still change.
    if (info.connectionId != c.id || info.status != SessionStatus::Open) continue;
    if (s->conn.host != c.host || s->conn.port != c.port || s->conn.user != c.user)
      return RPCError{code::CONNECTION_IN_USE, "Close active sessions before changing this connection's SSH host, port or user", {}};
  }
  catalog.connections[c.id] = c;
  if (auto err = saveCatalogLocked(catalog, call.services)) {
    // Puts back the old entry, or removes the new one, before the lock is released, so other
    // holders of the lock do not see the unsaved change.
    if (previous) catalog.connections[c.id] = *previous;
    else catalog.connections.erase(c.id);
    return *err;
  }
  return toJson(c);
}

Result<Json> generateKey(CatalogCall& call, const KeyParams& p) {
  // The limit counts bytes after trimming, not characters: 51 two-byte letters make 102 and are
  // refused.
  std::string name = trimSpace(p.name);
  if (name.empty() || name.size() > 100) return RPCError::invalidParams("A key name of 1–100 characters is required");

  Ed25519Key pair;
  if (auto err = generateEd25519Key(pair)) return *err;
  std::string pem = openSSHPrivateKeyFile(pair, name);
  Key k;
  k.id = newID("key_");
  k.name = name;
  // The file is named by the generated id, so the user's text does not reach the path.
  k.path = call.services.dataDirectory() + "/keys/" + k.id;
  // Written before the lock is taken, so the disk work does not hold up other calls, and the file
  // exists before the catalogue names it.
  Err written = writeKeyFile(k.path, pem);
  // Wiped before the result is examined, so the failure path does not leave the text behind
  // either.
  wipeString(pem);
  if (written) return *written;
  std::string blob = ed25519PublicBlob(pair.publicKey);
  k.publicKey = trimSpace(authorizedKeyLine(blob));
  k.fingerprint = fingerprintSHA256(blob);

  std::lock_guard<std::mutex> lk(call.lock);
  call.state.keys[k.id] = k;
  if (auto err = saveCatalogLocked(call.state, call.services)) {
    // Without a catalogue entry the key could not be found again, so the file goes along with it.
    call.state.keys.erase(k.id);
    unlink(k.path.c_str());
    return *err;
  }
  return toJson(k);
}

// Works like listConnections: copies under the lock, then sorts by name, with id order among equal
// names.
Result<Json> keyList(CatalogCall& call) {
  std::vector<Key> list;
  {
    std::lock_guard<std::mutex> lk(call.lock);
    for (const auto& [id, k] : call.state.keys) list.push_back(k);
  }
  std::stable_sort(list.begin(), list.end(), [](const Key& a, const Key& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& k : list) out.push_back(toJson(k));
  return out;
}

Result<Json> connectionDelete(CatalogCall& call, const IdParams& p) {
  std::lock_guard<std::mutex> lk(call.lock);
  auto it = call.state.connections.find(p.id);
  if (it == call.state.connections.end()) return RPCError::notFound("Connection not found");
  // Copied before the erase, which destroys the original; a failed save needs it to restore the
  // entry.
  Connection saved = it->second;
  call.state.connections.erase(it);
  if (auto err = saveCatalogLocked(call.state, call.services)) {
    call.state.connections[p.id] = saved;
    return *err;
  }
  return Json{{"ok", true}};
}

// Only the upsert needs a reach row, because it reads the session table besides the catalogue.
const MethodRow kRows[] = {
    {method::kKeyList, familyRow<CatalogState, keyList>},
    {method::kKeyGenerate, familyRow<CatalogState, withParams<decodeKeyParams, generateKey>>},
    {method::kConnectionList, familyRow<CatalogState, listConnections>},
    {method::kConnectionUpsert, reachRow<ConnectionUpsertReach, withParams<decodeConnection, upsertConnection>>},
    {method::kConnectionDelete, familyRow<CatalogState, withParams<decodeIdParams, connectionDelete>>},
};

}  // namespace

// The rows are a constant array that lives as long as the process, so the span stays valid.
std::span<const MethodRow> catalogMethods() { return kRows; }

}  // namespace kv
