/*
 * Turns records into JSON and back. Connections and keys share the record codec in both
 * directions, while a session's JSON is built by hand and only goes out, so a new SessionInfo
 * field reaches clients only if it is added here.
 */
#include "src/catalog_types.hpp"

#include "base/json.hpp"
#include "src/record_codec.hpp"

namespace kv {

// Only the three secrets are wiped; the key path, expected fingerprint and vault account keep
// their values.
void Auth::wipe() {
  wipeString(password);
  wipeString(passphrase);
  wipeString(privateKey);
}

Json toJson(const Connection& c) { return recordJson(c); }
Err decodeConnection(std::string_view raw, Connection& out) { return decodeRecordText(raw, out); }
Err decodeConnectionValue(const Json& v, Connection& out) { return decodeRecordValue(v, out); }

Json toJson(const Key& k) { return recordJson(k); }
Err decodeKeyValue(const Json& v, Key& out) { return decodeRecordValue(v, out); }

const char* wireName(SessionStatus s) { return s == SessionStatus::Open ? "open" : "closed"; }
const char* wireName(SessionControl c) { return c == SessionControl::Human ? "human" : "agent"; }
const char* wireName(SessionPolicy p) {
  switch (p) {
    case SessionPolicy::Ask: return "ask";
    case SessionPolicy::Auto: return "auto";
    case SessionPolicy::Denied: break;
  }
  // Denied and any value outside the enum end here, so an unexpected policy reads as the strictest
  // one.
  return "denied";
}

// Matches exactly, including case: "Ask" gives nothing, and the caller must handle that.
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
