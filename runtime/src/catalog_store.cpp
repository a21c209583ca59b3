// The catalogue of saved servers and generated keys: validation, list and upsert.
#include "src/server.hpp"
#include "src/method_adapters.hpp"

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

Result<Json> Server::listConnections(const MethodCall& ctx, std::string_view) {
  std::vector<Connection> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [id, c] : connections) list.push_back(c);
  }
  if (ctx.actor == Actor::Mcp)
    for (auto& c : list) c.keyPath.clear();
  std::stable_sort(list.begin(), list.end(), [](const Connection& a, const Connection& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& c : list) out.push_back(toJson(c));
  return out;
}

Result<Json> Server::upsertConnection(const MethodCall&, std::string_view raw) {
  Connection c;
  if (auto err = decodeConnection(raw, c)) return *err;
  c.name = trimSpace(c.name);
  c.host = stripBrackets(trimSpace(c.host));
  c.user = trimSpace(c.user);
  if (c.port == 0) c.port = 22;
  if (auto err = validConnection(c)) return *err;
  if (c.id.empty()) c.id = newID("conn_");

  std::lock_guard<std::mutex> lk(mu);
  std::optional<Connection> previous;
  if (auto it = connections.find(c.id); it != connections.end()) previous = it->second;
  for (const auto& [id, s] : sessions) {
    SessionInfo info = s->snapshot();
    if (info.connectionId != c.id || info.status != SessionStatus::Open) continue;
    if (s->conn.host != c.host || s->conn.port != c.port || s->conn.user != c.user)
      return RPCError{code::CONNECTION_IN_USE, "Close active sessions before changing this connection's SSH host, port or user", {}};
  }
  connections[c.id] = c;
  if (auto err = saveLocked()) {
    if (previous) connections[c.id] = *previous;
    else connections.erase(c.id);
    return *err;
  }
  return toJson(c);
}

Result<Json> Server::generateKey(const MethodCall&, std::string_view raw) {
  KeyParams p;
  if (auto err = decodeKeyParams(raw, p)) return *err;
  std::string name = trimSpace(p.name);
  if (name.empty() || name.size() > 100) return RPCError::invalidParams("A key name of 1–100 characters is required");

  Ed25519Key pair;
  if (auto err = generateEd25519Key(pair)) return *err;
  std::string pem = openSSHPrivateKeyFile(pair, name);
  Key k;
  k.id = newID("key_");
  k.name = name;
  k.path = dataDir + "/keys/" + k.id;
  Err written = writeKeyFile(k.path, pem);
  wipeString(pem);
  if (written) return *written;
  std::string blob = ed25519PublicBlob(pair.publicKey);
  k.publicKey = trimSpace(authorizedKeyLine(blob));
  k.fingerprint = fingerprintSHA256(blob);

  std::lock_guard<std::mutex> lk(mu);
  keys[k.id] = k;
  if (auto err = saveLocked()) {
    keys.erase(k.id);
    unlink(k.path.c_str());
    return *err;
  }
  return toJson(k);
}

Result<Json> Server::keyList(const MethodCall&, std::string_view) {
  std::vector<Key> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [id, k] : keys) list.push_back(k);
  }
  std::stable_sort(list.begin(), list.end(), [](const Key& a, const Key& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& k : list) out.push_back(toJson(k));
  return out;
}

Result<Json> Server::connectionDelete(const MethodCall&, std::string_view raw) {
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

namespace {
const MethodRow kRows[] = {
    {method::kKeyList, plainMember<&Server::keyList>},
    {method::kKeyGenerate, plainMember<&Server::generateKey>},
    {method::kConnectionList, plainMember<&Server::listConnections>},
    {method::kConnectionUpsert, plainMember<&Server::upsertConnection>},
    {method::kConnectionDelete, plainMember<&Server::connectionDelete>},
    {method::kKeyInstall, sessionMember<&Server::installKey>},
};
}  // namespace

std::span<const MethodRow> catalogMethods() { return kRows; }

}  // namespace kv
