// Text rules, time stamps, path escaping and the JSON form of the cloud records.
#include "src/cloud_types.hpp"

#include "base/text.hpp"
#include "base/wipe.hpp"


namespace kv {

// With this destructor declared there is no implicit move constructor, so moving a CloudParams
// copies its strings, and each copy wipes its own three passwords when it dies.
CloudParams::~CloudParams() {
  wipeString(password);
  wipeString(currentPassword);
  wipeString(newPassword);
}

CloudAuthReply::~CloudAuthReply() { wipeString(token); }

bool cloudString(std::string_view text, size_t maxBytes, bool allowEmpty) {
  if (!allowEmpty && trimSpace(text).empty()) return false;
  if (text.size() > maxBytes || !isValidUTF8(text)) return false;
  if (hasControl(text)) return false;
  return true;
}

std::string escapePathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : id) {
    // Without the cast a byte above 0x7F could be negative where char is signed, and c >> 4 would
    // index before kHex. The bytes C3 A9 become %C3%A9, a slash %2F.
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RPCError cloudFailure(const char* code, const char* message) { return {code, message, std::nullopt}; }

Json toJson(const CloudUser& u) { return Json{{"id", u.id}, {"username", u.username}}; }

Json toJson(const CloudDevice& d) {
  return Json{{"id", d.id}, {"name", d.name}, {"createdAt", d.createdAt}, {"expiresAt", d.expiresAt}};
}

Json toJson(const CloudSentEntities& e) {
  auto digests = [](const std::map<std::string, std::string>& byId) {
    Json out = Json::object();
    for (const auto& [id, digest] : byId) out[id] = digest;  // map: id order
    return out;
  };
  return Json{{"connections", digests(e.connections)}, {"projects", digests(e.projects)}};
}

std::optional<std::string> encodeCloudPrivate(const CloudPrivate& c) {
  Json doc = Json::object();
  if (!c.token.empty()) doc["token"] = c.token;
  if (c.user) doc["user"] = toJson(*c.user);
  if (!c.deviceId.empty()) doc["deviceId"] = c.deviceId;
  if (!c.expiresAt.empty()) doc["expiresAt"] = c.expiresAt;
  if (!c.lastSyncAt.empty()) doc["lastSyncAt"] = c.lastSyncAt;
  doc["revision"] = c.revision;
  doc["autoSync"] = c.autoSync;
  auto text = encodeJSON(doc);
  // Wipes doc's own copy of the token in place, ahead of every return, so a failed encoding is
  // covered too; the returned text still carries the token.
  if (doc.contains("token")) wipeString(doc["token"].get_ref<std::string&>());
  if (!text || (c.base.text.empty() && !c.upload)) return text;
  // The base and the upload are the last keys: their saved snapshot texts go in as they stand.
  std::optional<std::string> sent;
  if (c.upload && c.upload->sent) {
    sent = encodeJSON(toJson(*c.upload->sent));
    if (!sent) return std::nullopt;
  }
  // The upload's fixed text takes at most 39 bytes: 22 around the digest, 8 each for the sent and
  // base keys, 1 closing brace. The 9 in the reserve below is the outer base key and the final
  // brace.
  const size_t uploadBytes =
      c.upload ? 40 + c.upload->digest.size() + c.upload->base.text.size() + (sent ? sent->size() : 0) : 0;
  // Reopens the object by dropping its closing brace, which is put back last. revision and
  // autoSync are always written, so a member precedes and each append can begin with a comma.
  text->pop_back();
  text->reserve(text->size() + 9 + c.base.text.size() + uploadBytes);
  if (!c.base.text.empty()) text->append(",\"base\":").append(c.base.text);
  if (c.upload) {
    // The digest goes in without JSON escaping, so it must hold no quote, backslash or control
    // character.
    text->append(",\"upload\":{\"digest\":\"").append(c.upload->digest).push_back('"');
    if (sent) text->append(",\"sent\":").append(*sent);
    if (!c.upload->base.text.empty()) text->append(",\"base\":").append(c.upload->base.text);
    text->push_back('}');
  }
  text->push_back('}');
  return text;
}

}  // namespace kv
