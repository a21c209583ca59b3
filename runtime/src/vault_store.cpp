// The vault store's records: the key holder, the local file's JSON both ways, the service's
// reply, the status record, the three-way merge and the key-file read.
#include "src/vault_store.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/wipe.hpp"
#include "platform/private_fs.hpp"
#include "src/cloud_reply.hpp"

#include <algorithm>
#include <map>

namespace kv {
namespace {

// The returned reader keeps `out` as a pointer, so the optional must outlive the read. An envelope
// is stored only after its whole object has been read; null or a failure leaves `out` as it was.
StrictValue strictEnvelope(std::optional<vaultEnvelope>* out) {
  return [out](JsonReader& r, int depth) {
    if (r.peek() == 'n') return readStrictObject(r, depth, {});  // null: absent
    // Filled aside so that a bad field halfway through cannot leave a partial envelope in `out`.
    vaultEnvelope e;
    if (!readStrictObject(r, depth,
                          {{"version", strictInt(&e.version)},
                           {"vaultId", strictString(&e.vaultId)},
                           {"salt", strictString(&e.salt)},
                           {"nonce", strictString(&e.nonce)},
                           {"ciphertext", strictString(&e.ciphertext)}}))
      return false;
    *out = std::move(e);
    return true;
  };
}

// Null counts as success and leaves `out` unset, while any other non-object fails the enclosing
// decode.
bool lenientEnvelope(const Json& v, std::optional<vaultEnvelope>& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  vaultEnvelope e;
  Decoder d;
  d.field("version", &e.version)
      .field("vaultId", &e.vaultId)
      .field("salt", &e.salt)
      .field("nonce", &e.nonce)
      .field("ciphertext", &e.ciphertext);
  // decodeValue returns an error when it fails, so a true result here means failure.
  if (d.decodeValue(v)) return false;
  out = std::move(e);
  return true;
}

}  // namespace

// Bytes of the wrong length give an absent key; they are never padded or cut to fit.
VaultKey VaultKey::of(std::string_view bytes) {
  VaultKey k;
  if (bytes.size() != kVaultKeyBytes) return k;
  std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
  k.present_ = true;
  return k;
}

void VaultKey::wipe() {
  wipeBytes(bytes_.data(), bytes_.size());
  present_ = false;
}

// Drops the key and the decrypted records but keeps both envelopes and the revision, so a locked
// vault can still be saved and later reopened. The flags are left to the caller.
void credentialVault::lock() {
  key.wipe();
  records.clear();
  baseRecords.clear();
}

// Hashing gives a fixed-length name and keeps characters of the account id, such as a slash, out
// of the path. Changing the scheme would make ensureVault find no file for an existing vault.
std::string vaultFileName(std::string_view account) { return "vault-" + hexLower(sha256(account)) + ".json"; }

Json toJson(const vaultEnvelope& e) {
  return Json{{"version", e.version}, {"vaultId", e.vaultId}, {"salt", e.salt}, {"nonce", e.nonce},
              {"ciphertext", e.ciphertext}};
}

// Neither the key nor the decrypted records are written, only sealed envelopes. hasSavedKey and
// remoteExists are left out too, as ensureVault works them out again on load. A new saved field
// belongs here and in both decoders below.
std::optional<std::string> encodeVaultCache(const credentialVault& v) {
  Json doc = {{"version", v.version}, {"account", v.account}, {"enabled", v.enabled}, {"revision", v.revision}};
  if (!v.lastSyncAt.empty()) doc["lastSyncAt"] = v.lastSyncAt;
  if (v.current) doc["current"] = toJson(*v.current);
  if (v.base) doc["base"] = toJson(*v.base);
  return encodeJSON(doc);
}

// Checks form only: version, account, revision range and envelope contents are the caller's to
// check. A failure can leave `out` partly filled, so ensureVault decodes into a scratch vault.
bool decodeVaultCacheStrict(std::string_view text, credentialVault& out) {
  return decodeStrict(text, [&out](JsonReader& r, int depth) {
    // The object reader also takes null, as strictEnvelope relies on, so a bare null document has
    // to be turned away here.
    if (r.peek() != '{') return false;
    return readStrictObject(r, depth,
                            {{"version", strictInt(&out.version)},
                             {"account", strictString(&out.account)},
                             {"enabled", strictBool(&out.enabled)},
                             {"revision", strictInt(&out.revision)},
                             {"lastSyncAt", strictString(&out.lastSyncAt)},
                             {"current", strictEnvelope(&out.current)},
                             {"base", strictEnvelope(&out.base)}});
  });
}

// Used at sign-out, where clearVaultAccount writes the result straight back with `enabled` off; a
// field not decoded here would be lost from the file.
bool decodeVaultCacheLenient(std::string_view text, credentialVault& out) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return false;
  Decoder d;
  d.field("version", &out.version)
      .field("account", &out.account)
      .field("enabled", &out.enabled)
      .field("revision", &out.revision)
      .field("lastSyncAt", &out.lastSyncAt)
      .custom("current", [&out](const Json& v) { return lenientEnvelope(v, out.current); })
      .custom("base", [&out](const Json& v) { return lenientEnvelope(v, out.base); });
  return !d.decodeValue(*doc);
}

StrictValue strictVaultRemote(VaultRemote* out) {
  return [out](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"revision", strictInt(&out->revision)},
                             {"updatedAt", strictString(&out->updatedAt)},
                             {"envelope", strictEnvelope(&out->envelope)}});
  };
}

// The key is derived from the password and the salt, so envelopes that share an identity open
// under the same key.
bool sameIdentity(const vaultEnvelope& a, const vaultEnvelope& b) { return a.vaultId == b.vaultId && a.salt == b.salt; }

// Compares the sealed form without a key; equal records sealed under different nonces count as
// different.
bool sameEnvelope(const vaultEnvelope& a, const vaultEnvelope& b) {
  return a.version == b.version && sameIdentity(a, b) && a.nonce == b.nonce && a.ciphertext == b.ciphertext;
}

// The record count is 0 while the vault is locked, because lock() empties the list.
Json vaultStatusJson(const credentialVault& v, bool available) {
  Json out = {{"available", available},
              {"enabled", v.enabled},
              {"unlocked", v.unlocked()},
              {"exists", v.remoteExists || v.current.has_value()},
              {"hasSavedKey", v.hasSavedKey},
              {"records", v.records.size()},
              {"revision", v.revision}};
  if (!v.lastSyncAt.empty()) out["lastSyncAt"] = v.lastSyncAt;
  return out;
}

// Merges whole records by id, never field by field. With base A1, local A1 and remote A2 the
// result is A2; with no base entry, A1 against A2 is a conflict.
Result<std::vector<vaultRecord>> mergeVaultRecords(const std::vector<vaultRecord>& base,
                                                   const std::vector<vaultRecord>& local,
                                                   const std::vector<vaultRecord>& remote) {
  // The maps hold views and pointers into the argument lists, which must stay unchanged until the
  // records are copied out at the end.
  auto index = [](const std::vector<vaultRecord>& list) {
    std::map<std::string_view, const vaultRecord*> out;
    for (const auto& r : list) out[r.connectionId] = &r;  // a later entry replaces an earlier one
    return out;
  };
  const auto b = index(base);
  const auto l = index(local);
  const auto r = index(remote);
  // Starting from the local side keeps ids the remote lacks. Absence is not taken as a deletion: a
  // record missing from one side comes back from the other, even if the base has it.
  std::map<std::string_view, const vaultRecord*> merged = l;
  for (const auto& [id, theirs] : r) {
    auto mine = l.find(id);
    if (mine == l.end()) {
      merged[id] = theirs;
      continue;
    }
    // The same change made on both sides is no conflict, whatever the base says.
    if (*mine->second == *theirs) continue;
    auto agreed = b.find(id);
    if (agreed != b.end() && *mine->second == *agreed->second) {
      merged[id] = theirs;  // only the other side changed
      continue;
    }
    if (agreed != b.end() && *theirs == *agreed->second) continue;  // only this side changed
    return RPCError{code::CLOUD_VAULT_CONFLICT,
                    "Credentials changed differently on two devices; no saved credentials were overwritten", {}};
  }
  std::vector<vaultRecord> out;
  out.reserve(merged.size());
  for (const auto& [id, rec] : merged) out.push_back(*rec);  // the map keeps byte order of ids
  return out;
}

Result<std::string> readLinkedPrivateKey(const std::string& path) {
  auto f = readLocalFile(path, FileReadRule{kVaultKeyFileBytes, true, false});
  // A missing file or a system failure keeps its own error; other refusals, such as a file over
  // the size limit, become "invalid key". The text itself is not parsed here.
  if (f.failed == FileCheck::kMissing || f.failed == FileCheck::kSystem) return *f.error;
  if (!f) return Error::plain("invalid key");
  return std::move(f.value);
}

}  // namespace kv
