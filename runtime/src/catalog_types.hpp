// The records that clients see and the catalogue stores.
#pragma once

#include "base/errors.hpp"
#include "base/wipe.hpp"
#include "src/record_fields.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kv {

// One saved SSH server.
struct Connection {
  std::string id;
  std::string name;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string group;
  std::string keyPath;

  bool operator==(const Connection&) const = default;
};
inline constexpr size_t kConnectionNameBytes = 100;
inline constexpr size_t kConnectionHostBytes = 253;
inline constexpr size_t kConnectionUserBytes = 128;
inline constexpr size_t kConnectionGroupBytes = 100;
// The key path names a file of this machine: it never goes to the cloud service.
constexpr auto recordFields(const Connection*) {
  return std::tuple{
      RecordField{"id", &Connection::id, {.cloud = true, .limit = cloudId()}},
      RecordField{"name", &Connection::name, {.cloud = true, .limit = cloudText(kConnectionNameBytes)}},
      RecordField{"host", &Connection::host, {.cloud = true, .limit = cloudText(kConnectionHostBytes)}},
      RecordField{"port", &Connection::port, {.cloud = true, .limit = cloudRange(1, 65535)}},
      RecordField{"user", &Connection::user, {.cloud = true, .limit = cloudText(kConnectionUserBytes)}},
      RecordField{"group", &Connection::group, {.cloud = true, .limit = cloudText(kConnectionGroupBytes, true)}},
      RecordField{"keyPath", &Connection::keyPath, {.omitEmpty = true}},
  };
}
Json toJson(const Connection& c);
// Fills a connection from a JSON object (request params or the saved catalogue).
Err decodeConnection(std::string_view raw, Connection& out);
Err decodeConnectionValue(const Json& v, Connection& out);

// One generated key pair.
struct Key {
  std::string id;
  std::string name;
  std::string path;
  std::string publicKey;
  std::string fingerprint;
};
// Keys stay on this machine.
constexpr auto recordFields(const Key*) {
  return std::tuple{RecordField{"id", &Key::id}, RecordField{"name", &Key::name}, RecordField{"path", &Key::path},
                    RecordField{"publicKey", &Key::publicKey}, RecordField{"fingerprint", &Key::fingerprint}};
}
Json toJson(const Key& k);
Err decodeKeyValue(const Json& v, Key& out);

// Credentials of one login. The private fields never appear in JSON.
struct Auth {
  std::string password;
  std::string keyPath;
  std::string passphrase;
  std::string privateKey;
  std::string expectedFingerprint;
  std::string vaultAccount;

  // Overwrites the secrets with zeros.
  void wipe();
};

enum class SessionStatus { Open, Closed };
enum class SessionControl { Human, Agent };
enum class SessionPolicy { Ask, Auto, Denied };

// The wire names: "open" | "closed", "human" | "agent", "ask" | "auto" | "denied".
const char* wireName(SessionStatus s);
const char* wireName(SessionControl c);
const char* wireName(SessionPolicy p);
std::optional<SessionPolicy> parsePolicy(std::string_view name);

// An SSH session as clients see it.
struct SessionInfo {
  std::string id;
  std::string connectionId;
  std::string name;
  SessionStatus status = SessionStatus::Open;
  SessionControl control = SessionControl::Human;
  SessionPolicy policy = SessionPolicy::Ask;
  bool readAllowed = false;
  std::string createdAt;
  std::string credentialWarning;  // omitted when empty
};
Json toJson(const SessionInfo& s);

// INVALID_PARAMS with the first rule a connection breaks, or none (catalog_store.cpp).
Err validConnection(const Connection& c);

}  // namespace kv
