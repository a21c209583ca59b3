// The records that clients see and the catalogue stores.
#pragma once

#include "base/errors.hpp"
#include "base/wipe.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// One saved SSH server.
struct Connection {
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Group;
  std::string KeyPath;  // omitted from JSON when empty

  bool operator==(const Connection&) const = default;
};
Json toJson(const Connection& c);
// Fills a connection from a JSON object (request params or the saved catalogue).
Err decodeConnection(std::string_view raw, Connection& out);
Err decodeConnectionValue(const Json& v, Connection& out);

// One generated key pair.
struct Key {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string PublicKey;
  std::string Fingerprint;
};
Json toJson(const Key& k);
Err decodeKeyValue(const Json& v, Key& out);

// Credentials of one login. The private fields never appear in JSON.
struct Auth {
  std::string Password;
  std::string KeyPath;
  std::string Passphrase;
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
  std::string ID;
  std::string ConnectionID;
  std::string Name;
  SessionStatus Status = SessionStatus::Open;
  SessionControl Control = SessionControl::Human;
  SessionPolicy Policy = SessionPolicy::Ask;
  bool ReadAllowed = false;
  std::string CreatedAt;
  std::string CredentialWarning;  // omitted when empty
};
Json toJson(const SessionInfo& s);

}  // namespace kv
