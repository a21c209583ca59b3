/*
 * Defines which credential records a vault may hold and converts them to and from the JSON that
 * gets encrypted. Encoding and decoding do not judge the contents: validateVaultPayload does, and
 * vaultSeal calls it before encoding, vaultOpen after decoding. One set of connection ids is
 * passed through the checks of all records, so a duplicate is found wherever it stands in the
 * list.
 */
#include "src/vault_payload.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/wipe.hpp"
#include "src/cloud_reply.hpp"
#include "src/cloud_types.hpp"
#include "src/catalog_types.hpp"
#include "src/validation.hpp"
#include "src/vault_bytes.hpp"
#include "src/vault_private_key.hpp"

#include <set>

namespace kv {
namespace {

// The name a record's connection is checked under: validConnection wants one, the record has none.
constexpr const char* kRecordConnectionName = "vault record";
constexpr std::string_view kFingerprintPrefix = "SHA256:";

RPCError invalidData(const char* message) { return {code::CLOUD_VAULT_INVALID_DATA, message, std::nullopt}; }

// Checks everything about a record that needs neither the fingerprint nor the key to be parsed.
// The set keeps views into the records' own ids, so the list must not change while the set is in
// use.
bool recordShape(const vaultRecord& r, std::set<std::string_view>& seen) {
  // The second insert of an id reports false, which refuses the later of two records for one
  // connection.
  if (!validProjectID(r.connectionId) || !seen.insert(r.connectionId).second) return false;
  if (!cloudString(r.host, kVaultMaxHostBytes, false) || !cloudString(r.user, kVaultMaxUserBytes, false)) return false;
  if (r.port < 1 || r.port > 65535) return false;
  Connection c{r.connectionId, kRecordConnectionName, r.host, r.port, r.user, "", ""};
  // validConnection returns an error or nothing, so a true value here means the connection was
  // refused.
  if (validConnection(c)) return false;
  if (!cloudString(r.keyName, kVaultMaxKeyNameBytes, true)) return false;
  if (r.privateKey.size() > kVaultMaxPrivateKeyBytes || r.password.size() > kVaultMaxSecretBytes ||
      r.passphrase.size() > kVaultMaxSecretBytes)
    return false;
  // A passphrase alone is no credential: a record needs a private key, a password or both.
  if (r.privateKey.empty() && r.password.empty()) return false;
  if (r.password.find('\0') != std::string::npos || r.passphrase.find('\0') != std::string::npos) return false;
  return isValidUTF8(r.password) && isValidUTF8(r.passphrase);
}

// An accepted form is "SHA256:" and 43 base64 characters, which decode to 32 bytes; 42 characters
// decode to 31 at most and are refused.
bool fingerprintForm(std::string_view f) {
  if (f.size() < kFingerprintPrefix.size() || f.substr(0, kFingerprintPrefix.size()) != kFingerprintPrefix) return false;
  auto digest = base64DecodeUnpadded(f.substr(kFingerprintPrefix.size()));
  return digest && digest->size() == 32;
}

// The shape goes first, so the key's size is already bounded when it is parsed.
Err validateRecord(const vaultRecord& r, std::set<std::string_view>& seen) {
  if (!recordShape(r, seen)) return invalidData("Invalid credential record");
  if (!r.hostFingerprint.empty() && !fingerprintForm(r.hostFingerprint)) return invalidData("Invalid host identity");
  // Password login hands the secret to the server, so the record must say which host it is meant
  // for. A record with only a private key passes without a fingerprint.
  if (!r.password.empty() && r.hostFingerprint.empty())
    return invalidData("A saved password requires a verified host identity");
  // Only kInvalid is refused; any other parse result lets the record through.
  if (!r.privateKey.empty() && parsePrivateKeyText(r.privateKey) == PrivateKeyParse::kInvalid)
    return invalidData("Invalid SSH private key");
  return std::nullopt;
}

// Empty text is left out altogether, so a record with only a key has no "password" member in the
// JSON.
void putIfSet(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// The returned reader writes through r, so the record must stay in place until the reader has run.
StrictValue strictRecord(vaultRecord* r) {
  return [r](JsonReader& reader, int depth) {
    return readStrictObject(reader, depth,
                            {{"connectionId", strictString(&r->connectionId)},
                             {"host", strictString(&r->host)},
                             {"port", strictInt(&r->port)},
                             {"user", strictString(&r->user)},
                             {"hostFingerprint", strictString(&r->hostFingerprint)},
                             {"privateKey", strictString(&r->privateKey)},
                             {"password", strictString(&r->password)},
                             {"passphrase", strictString(&r->passphrase)},
                             {"keyName", strictString(&r->keyName)}});
  };
}

}  // namespace

// Runs for every copy of a record, including the sorted list in vaultSeal and records left half
// filled by a failed decode.
vaultRecord::~vaultRecord() {
  wipeCapacity(privateKey);
  wipeCapacity(password);
  wipeCapacity(passphrase);
}

// A null pointer means the list is absent and is refused; an empty list is a valid vault without
// records. The first bad record ends the check with its error.
Err validateVaultPayload(int64_t version, std::string_view vaultId, const std::vector<vaultRecord>* records) {
  if (version != 1 || !records || records->size() > kVaultMaxRecords) return invalidData("Invalid credential vault");
  auto id = vaultDecode(vaultId, kVaultIdBytes);
  if (!id) return id.error();
  std::set<std::string_view> seen;
  for (const auto& r : *records)
    if (auto err = validateRecord(r, seen)) return err;
  return std::nullopt;
}

// Records are written in the order given; vaultSeal has sorted them by then. The JSON tree holds
// further copies of the secrets, which are zeroed on release because vaultSeal keeps a
// FreedMemoryWipe alive around this call.
std::optional<std::string> encodeVaultPayload(std::string_view vaultId, const std::vector<vaultRecord>& records) {
  Json list = Json::array();
  for (const auto& r : records) {
    Json o;
    o["connectionId"] = r.connectionId;
    o["host"] = r.host;
    o["port"] = r.port;
    o["user"] = r.user;
    putIfSet(o, "hostFingerprint", r.hostFingerprint);
    putIfSet(o, "privateKey", r.privateKey);
    putIfSet(o, "password", r.password);
    putIfSet(o, "passphrase", r.passphrase);
    putIfSet(o, "keyName", r.keyName);
    list.push_back(std::move(o));
  }
  Json payload;
  payload["version"] = 1;
  payload["vaultId"] = vaultId;
  payload["records"] = std::move(list);
  return encodeJSON(payload);
}

// On false, out may be partly filled and must not be used.
bool decodeVaultPayload(std::string_view text, vaultPayload& out) {
  // Each record is added empty and read in place at once, so the pointer into the list is no
  // longer needed when the next emplace_back moves the records.
  auto element = [&out](JsonReader& r, int depth) {
    out.records->emplace_back();
    return strictRecord(&out.records->back())(r, depth);
  };
  // "records": null decodes but leaves no list, which validateVaultPayload then refuses, while []
  // gives an empty list that passes.
  auto records = [&out, element](JsonReader& r, int depth) {
    if (r.peek() == 'n') {  // null: the list stays absent
      Json v;
      return r.read(v, depth) && v.is_null();
    }
    // The list must exist before the first element is read, since element dereferences it.
    out.records.emplace();
    return readStrictList(r, depth, element);
  };
  auto top = [&](JsonReader& r, int depth) {
    // Anything but an object at the top, null included, is refused here.
    if (r.peek() != '{') return false;
    return readStrictObject(r, depth,
                            {{"version", strictInt(&out.version)},
                             {"vaultId", strictString(&out.vaultId)},
                             {"records", records}});
  };
  return decodeStrict(text, top);
}

}  // namespace kv
