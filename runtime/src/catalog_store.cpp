// The catalogue of saved servers and generated keys: validation, list and upsert.
#include "src/catalog_store.hpp"

#include "src/atomic_json.hpp"
#include "src/key_install.hpp"
#include "src/method_rows.hpp"
#include "src/rpc_params.hpp"
#include "src/server.hpp"

#include "platform/private_fs.hpp"
#include "base/json.hpp"
#include "src/ssh_keys.hpp"
#include "base/text.hpp"
#include "src/vocabulary.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

namespace kv {
namespace {

// Far beyond any real catalogue; it keeps a damaged or planted file from exhausting memory.
constexpr size_t kMaxCatalogBytes = 256u << 20;


bool parsesAsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, host.c_str(), buf) == 1 || inet_pton(AF_INET, host.c_str(), buf) == 1;
}

std::string stripBrackets(std::string_view s) {
  size_t b = s.find_first_not_of("[]");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of("[]");
  return std::string(s.substr(b, e - b + 1));
}

// Creates the private key file exclusively with owner-only access; nothing is left on failure.
Err writeKeyFile(const std::string& path, std::string_view pem) {
  auto f = createPrivateFile(path);
  if (!f) return f.error();
  Err failure;
  if (int e = writeAll(f->get(), pem)) failure = sysError("write " + path, e);
  int closeErr = f->close();
  if (!failure && closeErr) failure = sysError("close " + path, closeErr);
  if (failure) unlink(path.c_str());
  return failure;
}

}  // namespace

Err validConnection(const Connection& c) {
  auto invalid = [](const char* m) { return Err(RPCError::invalidParams(m)); };
  if (trimSpace(c.name).empty() || c.name.size() > 100)
    return invalid("A connection name of 1–100 characters is required");
  int64_t port = c.port == 0 ? 22 : c.port;
  if (port < 1 || port > 65535) return invalid("SSH port must be between 1 and 65535");
  if (trimSpace(c.user).empty() || c.user.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
    return invalid("An SSH username is required");
  if (trimSpace(c.host).empty() || c.host.find_first_of(std::string("\0\r\n /\\", 6)) != std::string::npos)
    return invalid("Enter a hostname or IP address without a scheme");
  if (c.host.find(':') != std::string::npos && !parsesAsIP(stripBrackets(c.host)))
    return invalid("Invalid host address");
  return std::nullopt;
}

Err loadCatalog(CatalogState& catalog, const std::string& dataDir) {
  auto file = readLocalFile(dataDir + "/catalog.json", {kMaxCatalogBytes, false, true});
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  if (!file) return *file.error;
  if (file.value.empty()) return std::nullopt;
  auto fail = [](const std::string& why) { return Error::plain("cannot read saved catalog: " + why); };
  auto doc = parseJSONDetailed(file.value);
  if (!doc) return fail(doc.error().text());
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_object()) return fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into the catalog");
  auto list = [&](const char* name) -> Result<Json> {
    for (auto it = doc->begin(); it != doc->end(); ++it)
      if (it.key() == name) {
        if (it.value().is_null()) return Json::array();
        if (!it.value().is_array())
          return fail(std::string("json: cannot unmarshal ") + it.value().type_name() + " into catalog." + name);
        return it.value();
      }
    return Json::array();
  };
  auto conns = list("connections");
  if (!conns) return conns.error();
  auto ks = list("keys");
  if (!ks) return ks.error();
  for (const auto& v : *conns) {
    Connection c;
    if (auto err = decodeConnectionValue(v, c)) return fail("json: cannot unmarshal a connection");
    catalog.connections[c.id] = c;
  }
  for (const auto& v : *ks) {
    Key k;
    if (auto err = decodeKeyValue(v, k)) return fail("json: cannot unmarshal a key");
    catalog.keys[k.id] = k;
  }
  return std::nullopt;
}

Err saveCatalogLocked(Server& server) {
  const CatalogState& catalog = server.catalog;
  if (server.cloud.storageBlocked)
    return RPCError{code::CLOUD_STORAGE_ERROR, "Restart Kestrelvane to recover an interrupted local save", {}};
  Json doc = Json::object();
  doc["connections"] = Json::array();
  doc["keys"] = Json::array();
  for (const auto& [id, c] : catalog.connections) doc["connections"].push_back(toJson(c));  // map: id order
  for (const auto& [id, k] : catalog.keys) doc["keys"].push_back(toJson(k));
  return atomicJSON(server.dataDirectory() + "/catalog.json", doc);
}

namespace {

Result<Json> listConnections(MethodCall& ctx) {
  Server& server = ctx.server;
  std::vector<Connection> list;
  {
    std::lock_guard<std::mutex> lk(server.mu);
    for (const auto& [id, c] : server.catalog.connections) list.push_back(c);
  }
  if (ctx.actor == Actor::Mcp)
    for (auto& c : list) c.keyPath.clear();
  std::stable_sort(list.begin(), list.end(), [](const Connection& a, const Connection& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& c : list) out.push_back(toJson(c));
  return out;
}

Result<Json> upsertConnection(MethodCall& call) {
  Server& server = call.server;
  Connection c;
  if (auto err = decodeConnection(call.params, c)) return *err;
  c.name = trimSpace(c.name);
  c.host = stripBrackets(trimSpace(c.host));
  c.user = trimSpace(c.user);
  if (c.port == 0) c.port = 22;
  if (auto err = validConnection(c)) return *err;
  if (c.id.empty()) c.id = newID("conn_");

  std::lock_guard<std::mutex> lk(server.mu);
  std::optional<Connection> previous;
  if (auto it = server.catalog.connections.find(c.id); it != server.catalog.connections.end()) previous = it->second;
  for (const auto& [id, s] : server.sessions.byId) {
    SessionInfo info = s->snapshot();
    if (info.connectionId != c.id || info.status != SessionStatus::Open) continue;
    if (s->conn.host != c.host || s->conn.port != c.port || s->conn.user != c.user)
      return RPCError{code::CONNECTION_IN_USE, "Close active sessions before changing this connection's SSH host, port or user", {}};
  }
  server.catalog.connections[c.id] = c;
  if (auto err = saveCatalogLocked(server)) {
    if (previous) server.catalog.connections[c.id] = *previous;
    else server.catalog.connections.erase(c.id);
    return *err;
  }
  return toJson(c);
}

Result<Json> generateKey(MethodCall& call) {
  Server& server = call.server;
  KeyParams p;
  if (auto err = decodeKeyParams(call.params, p)) return *err;
  std::string name = trimSpace(p.name);
  if (name.empty() || name.size() > 100) return RPCError::invalidParams("A key name of 1–100 characters is required");

  Ed25519Key pair;
  if (auto err = generateEd25519Key(pair)) return *err;
  std::string pem = openSSHPrivateKeyFile(pair, name);
  Key k;
  k.id = newID("key_");
  k.name = name;
  k.path = server.dataDirectory() + "/keys/" + k.id;
  Err written = writeKeyFile(k.path, pem);
  wipeString(pem);
  if (written) return *written;
  std::string blob = ed25519PublicBlob(pair.publicKey);
  k.publicKey = trimSpace(authorizedKeyLine(blob));
  k.fingerprint = fingerprintSHA256(blob);

  std::lock_guard<std::mutex> lk(server.mu);
  server.catalog.keys[k.id] = k;
  if (auto err = saveCatalogLocked(server)) {
    server.catalog.keys.erase(k.id);
    unlink(k.path.c_str());
    return *err;
  }
  return toJson(k);
}

Result<Json> keyList(MethodCall& call) {
  Server& server = call.server;
  std::vector<Key> list;
  {
    std::lock_guard<std::mutex> lk(server.mu);
    for (const auto& [id, k] : server.catalog.keys) list.push_back(k);
  }
  std::stable_sort(list.begin(), list.end(), [](const Key& a, const Key& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& k : list) out.push_back(toJson(k));
  return out;
}

Result<Json> connectionDelete(MethodCall& call) {
  Server& server = call.server;
  IdParams p;
  if (auto err = decodeIdParams(call.params, p)) return *err;
  std::lock_guard<std::mutex> lk(server.mu);
  auto it = server.catalog.connections.find(p.id);
  if (it == server.catalog.connections.end()) return RPCError::notFound("Connection not found");
  Connection saved = it->second;
  server.catalog.connections.erase(it);
  if (auto err = saveCatalogLocked(server)) {
    server.catalog.connections[p.id] = saved;
    return *err;
  }
  return Json{{"ok", true}};
}

const MethodRow kRows[] = {
    {method::kKeyList, keyList},
    {method::kKeyGenerate, generateKey},
    {method::kConnectionList, listConnections},
    {method::kConnectionUpsert, upsertConnection},
    {method::kConnectionDelete, connectionDelete},
    {method::kKeyInstall, installKeyMethod},
};

}  // namespace

std::span<const MethodRow> catalogMethods() { return kRows; }

}  // namespace kv
