/*
 * Turns a vault password into a 32-byte key and uses that key to encrypt and decrypt the list of
 * saved SSH records. Sealing takes the records through validateVaultPayload, a sort,
 * encodeVaultPayload and vaultAEAD::seal; opening goes the other way, with the envelope checked
 * first and the payload checked again at the end. Both directions build the additional data with
 * vaultAAD, so account and vault id must be the same at both ends or the tag does not verify. The
 * envelope carries the salt unchanged, because the same key comes out of vaultPasswordKey only
 * with the same salt.
 */
#include "src/vault_crypto.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "src/heap_wipe.hpp"
#include "src/vault_payload.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace kv {
namespace {

RPCError vaultError(const char* code, const char* message) { return {code, message, std::nullopt}; }

RPCError noRandomness() { return vaultError(code::CLOUD_VAULT_UNAVAILABLE, "Could not create encryption randomness"); }

// A null ctx after a failed allocation is tested by seal and open before they use it; freeing null
// does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // clears the key schedule
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The limits count bytes, not characters: six two-byte letters such as é make 12 and pass, eleven
// ASCII letters do not.
bool passwordAllowed(std::string_view password) {
  return password.size() >= kVaultMinPasswordBytes && password.size() <= kVaultMaxPasswordBytes &&
         password.find('\0') == std::string_view::npos && isValidUTF8(password);
}

}  // namespace

Result<std::string> vaultRandom(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return noRandomness();
  return base64URLEncode(raw);
}

Err validateVaultEnvelope(const vaultEnvelope& e) {
  if (e.version != 1) return invalidVaultFormat();
  // The text length is bounded before any decoding, so an oversized ciphertext is refused cheaply.
  // At the lower bound, 22 characters hold 16 bytes: a tag with nothing encrypted before it.
  if (e.ciphertext.size() < kVaultMinCiphertextChars || e.ciphertext.size() > kVaultMaxCiphertextChars)
    return invalidVaultFormat();
  if (!vaultDecode(e.vaultId, kVaultIdBytes) || !vaultDecode(e.salt, kVaultSaltBytes) ||
      !vaultDecode(e.nonce, kVaultNonceBytes))
    return invalidVaultFormat();
  auto sealed = canonicalBase64URL(e.ciphertext);
  if (!sealed || sealed->size() < kVaultTagBytes || sealed->size() > kVaultMaxCiphertextBytes) return invalidVaultFormat();
  return std::nullopt;
}

Result<SecretBuffer> vaultPasswordKey(std::string_view password, std::string_view salt) {
  if (!passwordAllowed(password)) return RPCError::invalidParams("Vault password must contain 12–128 UTF-8 bytes");
  auto saltBytes = vaultDecode(salt, kVaultSaltBytes);
  if (!saltBytes) return saltBytes.error();
  SecretBuffer key(kVaultKeyBytes);
  // libargon2 zeroes its 64 MiB of blocks itself before it frees them.
  int rc = argon2id_hash_raw(kVaultArgonPasses, kVaultArgonMemoryKiB, kVaultArgonLanes, password.data(), password.size(),
                             saltBytes->data(), saltBytes->size(), key.data(), kVaultKeyBytes);
  if (rc != ARGON2_OK) return Error::plain(std::string("argon2id: ") + argon2_error_message(rc));
  key.setSize(kVaultKeyBytes);
  return key;
}

// An empty key, like one of any other wrong length, is reported as a locked vault, so callers need
// no separate test for a missing key.
Result<vaultAEAD> vaultAEAD::make(std::string_view key) {
  if (key.size() != kVaultKeyBytes) return vaultError(code::CLOUD_VAULT_LOCKED, "Unlock the credential vault");
  return vaultAEAD(SecretBuffer::of(key));
}

Result<std::string> vaultAEAD::seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  CipherCtx c;
  int len = 0;
  // GCM output is as long as its input, so the tag starts exactly at plaintext.size(): 100 bytes
  // in give 116 out.
  std::string out(plaintext.size() + kVaultTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The update without an output buffer is how OpenSSL takes the additional data, and it must come
  // before the plaintext. The tag can be fetched only after the final call.
  if (!c.ctx || nonce.size() != kVaultNonceBytes ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key_.view()), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kVaultTagBytes, o + plaintext.size()) != 1)
    return Error::plain("AES-256-GCM encryption failed");
  return out;
}

Result<SecretBuffer> vaultAEAD::open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  if (nonce.size() != kVaultNonceBytes || sealed.size() < kVaultTagBytes)
    return Error::plain("AES-256-GCM input too short");
  // The tag is the last 16 bytes: 48 sealed bytes give n = 32, and the tag is read from offset 32.
  const size_t n = sealed.size() - kVaultTagBytes;
  SecretBuffer plain(n);
  CipherCtx c;
  int len = 0;
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag(sealed.substr(n));
  // These calls write decrypted bytes before anything is verified. The expected tag has to be set
  // before the final call, which does the comparison, and only after that does the buffer get its
  // length and leave this method.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key_.view()), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, p, &len, bytes(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kVaultTagBytes, tag.data()) != 1)
    return Error::plain("AES-256-GCM decryption failed");
  if (EVP_DecryptFinal_ex(c.ctx, p + len, &len) != 1)
    return vaultError(code::CLOUD_VAULT_PASSWORD, "The vault password was not accepted or encrypted data was changed");
  plain.setSize(n);
  return plain;
}

// Account "a1" and vault id "X" give "kestrelvane-vault-v1:a1|X". Changing the form would make
// existing envelopes fail to open.
std::string vaultAAD(std::string_view account, std::string_view vaultId) {
  std::string aad(kVaultAADLabel);
  aad.append(account).append("|").append(vaultId);
  return aad;
}

Result<vaultEnvelope> vaultSeal(std::string_view account, std::string_view key, const std::vector<vaultRecord>& records,
                                const vaultEnvelope& identity) {
  // Every heap block freed on this thread until the end of the scope (JSON copies of the
  // secrets among them) is zeroed first.
  FreedMemoryWipe wipeFreed;
  // Validation refuses duplicate connection ids, so the sort has one possible result whatever
  // order the caller's records came in.
  std::vector<vaultRecord> sorted = records;
  if (auto err = validateVaultPayload(1, identity.vaultId, &sorted)) return *err;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const vaultRecord& a, const vaultRecord& b) { return a.connectionId < b.connectionId; });
  auto plaintext = encodeVaultPayload(identity.vaultId, sorted);
  // Clearing runs each record's destructor, which wipes its secrets as soon as the JSON text
  // exists.
  sorted.clear();
  if (!plaintext || plaintext->size() > kVaultMaxPlaintextBytes) {
    // The guard below does not exist yet on this path, so the text is wiped by hand.
    if (plaintext) wipeCapacity(*plaintext);
    return vaultError(code::CLOUD_VAULT_INVALID_DATA, "Credential vault exceeds storage limits");
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { wipeCapacity(s); }
  } wipePlaintext{*plaintext};

  auto aead = vaultAEAD::make(key);
  if (!aead) return aead.error();
  // GCM loses its protection when a nonce repeats under one key, so even unchanged records are
  // sealed with a new one.
  std::string nonce(kVaultNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    return noRandomness();
  auto sealed = aead->seal(nonce, *plaintext, vaultAAD(account, identity.vaultId));
  if (!sealed) return sealed.error();
  vaultEnvelope out{1, identity.vaultId, identity.salt, base64URLEncode(nonce), base64URLEncode(*sealed)};
  // The identity's salt has not been looked at until here; a malformed one fails the seal instead
  // of yielding an envelope that vaultOpen would refuse.
  if (auto err = validateVaultEnvelope(out)) return *err;
  return out;
}

Result<std::vector<vaultRecord>> vaultOpen(std::string_view account, std::string_view key, const vaultEnvelope& e) {
  if (auto err = validateVaultEnvelope(e)) return *err;
  auto aead = vaultAEAD::make(key);
  if (!aead) return aead.error();
  auto nonce = vaultDecode(e.nonce, kVaultNonceBytes);
  auto sealed = canonicalBase64URL(e.ciphertext);
  if (!nonce || !sealed) return invalidVaultFormat();
  FreedMemoryWipe wipeFreed;
  auto plaintext = aead->open(*nonce, *sealed, vaultAAD(account, e.vaultId));
  if (!plaintext) return plaintext.error();
  vaultPayload payload;
  // A payload naming another vault is refused even though its tag verified.
  if (!decodeVaultPayload(plaintext->view(), payload) || payload.vaultId != e.vaultId)
    return vaultError(code::CLOUD_VAULT_INVALID_DATA, "Invalid decrypted vault format");
  plaintext->wipe();
  const auto* list = payload.records ? &*payload.records : nullptr;
  // A null list is refused here, which is what allows the return to dereference records.
  if (auto err = validateVaultPayload(payload.version, payload.vaultId, list)) return *err;
  return std::move(*payload.records);
}

}  // namespace kv
