/*
 * Turns connections, keys and session info into JSON objects, and reads connections and keys back.
 * Connection and Key each have one field list, which the encoder walks to copy values out and the
 * decoder walks to register where values go, so both directions share the same keys. SessionInfo
 * is only encoded here, by hand, because its enums go out as wire names.
 */
#include "src/types.hpp"

#include "base/json.hpp"

#include <type_traits>

namespace kv {

// KeyPath, expectedFingerprint and vaultAccount keep their values.
void Auth::wipe() {
  wipeString(Password);
  wipeString(Passphrase);
  wipeString(privateKey);
}

namespace {

// Each record's fields, listed once for encoding and decoding: visit(key, field, omitWhenEmpty).
template <class C, class Visit>
void connectionFields(C& c, Visit&& visit) {
  visit("id", c.ID, false);
  visit("name", c.Name, false);
  visit("host", c.Host, false);
  visit("port", c.Port, false);
  visit("user", c.User, false);
  visit("group", c.Group, false);
  visit("keyPath", c.KeyPath, true);
}

template <class K, class Visit>
void keyFields(K& k, Visit&& visit) {
  visit("id", k.ID, false);
  visit("name", k.Name, false);
  visit("path", k.Path, false);
  visit("publicKey", k.PublicKey, false);
  visit("fingerprint", k.Fingerprint, false);
}

template <class R, class List>
Json encodeRecord(const R& record, List&& fields) {
  Json j = Json::object();
  fields(record, [&](const char* key, const auto& value, bool omitWhenEmpty) {
    // The type test must be resolved at compile time: the int64_t port has no empty(). With an
    // empty KeyPath, "keyPath" is left out, while an empty "group" is still written as "".
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      if (omitWhenEmpty && value.empty()) return;
    }
    j[key] = value;
  });
  return j;
}

// The decoder is given pointers into the record, so the record must outlive it.
template <class R, class List>
Decoder recordDecoder(R& record, List&& fields) {
  Decoder d;
  fields(record, [&](const char* key, auto& value, bool) { d.field(key, &value); });
  return d;
}

// A function template cannot be passed as an argument by itself; these generic lambdas let one
// list accept a const record for encoding and a mutable one for decoding.
auto connectionList = [](auto& c, auto&& visit) { connectionFields(c, visit); };
auto keyList = [](auto& k, auto&& visit) { keyFields(k, visit); };

}  // namespace

Json toJson(const Connection& c) { return encodeRecord(c, connectionList); }
Err decodeConnection(std::string_view raw, Connection& out) { return recordDecoder(out, connectionList).decode(raw); }
Err decodeConnectionValue(const Json& v, Connection& out) {
  return recordDecoder(out, connectionList).decodeValue(v);
}

Json toJson(const Key& k) { return encodeRecord(k, keyList); }
Err decodeKeyValue(const Json& v, Key& out) { return recordDecoder(out, keyList).decodeValue(v); }

const char* wireName(SessionStatus s) { return s == SessionStatus::Open ? "open" : "closed"; }
const char* wireName(SessionControl c) { return c == SessionControl::Human ? "human" : "agent"; }
const char* wireName(SessionPolicy p) {
  switch (p) {
    case SessionPolicy::Ask: return "ask";
    case SessionPolicy::Auto: return "auto";
    // Leaves the switch, so a value outside the enumerators also reads as "denied".
    case SessionPolicy::Denied: break;
  }
  return "denied";
}

// Exact, case-sensitive inverse of the policy names above; "Ask" or an empty name gives nullopt.
std::optional<SessionPolicy> parsePolicy(std::string_view name) {
  if (name == "ask") return SessionPolicy::Ask;
  if (name == "auto") return SessionPolicy::Auto;
  if (name == "denied") return SessionPolicy::Denied;
  return std::nullopt;
}

Json toJson(const SessionInfo& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["connectionId"] = s.ConnectionID;
  j["name"] = s.Name;
  j["status"] = wireName(s.Status);
  j["control"] = wireName(s.Control);
  j["policy"] = wireName(s.Policy);
  j["readAllowed"] = s.ReadAllowed;
  j["createdAt"] = s.CreatedAt;
  if (!s.CredentialWarning.empty()) j["credentialWarning"] = s.CredentialWarning;
  return j;
}

}  // namespace kv
