#include "src/types.hpp"

#include "base/json.hpp"

namespace kv {

void Auth::wipe() {
  wipeString(Password);
  wipeString(Passphrase);
  wipeString(privateKey);
}

Json toJson(const Connection& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["user"] = c.User;
  j["group"] = c.Group;
  if (!c.KeyPath.empty()) j["keyPath"] = c.KeyPath;
  return j;
}

namespace {
Decoder connectionDecoder(Connection& out) {
  Decoder d;
  d.field("id", &out.ID).field("name", &out.Name).field("host", &out.Host).field("port", &out.Port)
      .field("user", &out.User).field("group", &out.Group).field("keyPath", &out.KeyPath);
  return d;
}
}  // namespace

Err decodeConnection(std::string_view raw, Connection& out) { return connectionDecoder(out).decode(raw); }
Err decodeConnectionValue(const Json& v, Connection& out) { return connectionDecoder(out).decodeValue(v); }

Json toJson(const Key& k) {
  Json j = Json::object();
  j["id"] = k.ID;
  j["name"] = k.Name;
  j["path"] = k.Path;
  j["publicKey"] = k.PublicKey;
  j["fingerprint"] = k.Fingerprint;
  return j;
}

Err decodeKeyValue(const Json& v, Key& out) {
  Decoder d;
  d.field("id", &out.ID).field("name", &out.Name).field("path", &out.Path)
      .field("publicKey", &out.PublicKey).field("fingerprint", &out.Fingerprint);
  return d.decodeValue(v);
}

Json toJson(const SessionInfo& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["connectionId"] = s.ConnectionID;
  j["name"] = s.Name;
  j["status"] = s.Status;
  j["control"] = s.Control;
  j["policy"] = s.Policy;
  j["readAllowed"] = s.ReadAllowed;
  j["createdAt"] = s.CreatedAt;
  if (!s.CredentialWarning.empty()) j["credentialWarning"] = s.CredentialWarning;
  return j;
}

}  // namespace kv
