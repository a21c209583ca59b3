#include "src/catalog_types.hpp"

#include "base/json.hpp"

#include <type_traits>

namespace kv {

void Auth::wipe() {
  wipeString(password);
  wipeString(passphrase);
  wipeString(privateKey);
}

namespace {

// Each record's fields, listed once for encoding and decoding: visit(key, field, omitWhenEmpty).
template <class C, class Visit>
void connectionFields(C& c, Visit&& visit) {
  visit("id", c.id, false);
  visit("name", c.name, false);
  visit("host", c.host, false);
  visit("port", c.port, false);
  visit("user", c.user, false);
  visit("group", c.group, false);
  visit("keyPath", c.keyPath, true);
}

template <class K, class Visit>
void keyFields(K& k, Visit&& visit) {
  visit("id", k.id, false);
  visit("name", k.name, false);
  visit("path", k.path, false);
  visit("publicKey", k.publicKey, false);
  visit("fingerprint", k.fingerprint, false);
}

template <class R, class List>
Json encodeRecord(const R& record, List&& fields) {
  Json j = Json::object();
  fields(record, [&](const char* key, const auto& value, bool omitWhenEmpty) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      if (omitWhenEmpty && value.empty()) return;
    }
    j[key] = value;
  });
  return j;
}

template <class R, class List>
Decoder recordDecoder(R& record, List&& fields) {
  Decoder d;
  fields(record, [&](const char* key, auto& value, bool) { d.field(key, &value); });
  return d;
}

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
    case SessionPolicy::Denied: break;
  }
  return "denied";
}

std::optional<SessionPolicy> parsePolicy(std::string_view name) {
  if (name == "ask") return SessionPolicy::Ask;
  if (name == "auto") return SessionPolicy::Auto;
  if (name == "denied") return SessionPolicy::Denied;
  return std::nullopt;
}

Json toJson(const SessionInfo& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["connectionId"] = s.connectionId;
  j["name"] = s.name;
  j["status"] = wireName(s.status);
  j["control"] = wireName(s.control);
  j["policy"] = wireName(s.policy);
  j["readAllowed"] = s.readAllowed;
  j["createdAt"] = s.createdAt;
  if (!s.credentialWarning.empty()) j["credentialWarning"] = s.credentialWarning;
  return j;
}

}  // namespace kv
