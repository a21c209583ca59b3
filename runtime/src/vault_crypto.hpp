// The credential vault's envelope: a 32-byte key derived from the vault password with Argon2id,
// and AES-256-GCM over the payload's JSON, bound to the cloud account and the vault's id by the
// additional data. Pure functions: no state, no locks. Wire form and AAD: docs/vault-envelope.md.
//
// Secrets: keys travel as SecretBuffer (zeroed when freed); every plaintext, and every heap copy
// that JSON coding makes of it, is zeroed before the function returns, on every path.
#pragma once

#include "base/errors.hpp"
#include "base/secret_buffer.hpp"
#include "base/wipe.hpp"
#include "src/vault_bytes.hpp"
#include "src/vault_payload.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr size_t kVaultKeyBytes = 32;
inline constexpr size_t kVaultSaltBytes = 16;
inline constexpr size_t kVaultNonceBytes = 12;
inline constexpr size_t kVaultTagBytes = 16;
inline constexpr size_t kVaultMaxCiphertextBytes = 2 * 1024 * 1024;
inline constexpr size_t kVaultMaxPlaintextBytes = kVaultMaxCiphertextBytes - kVaultTagBytes;
// Base64url lengths of 16 bytes and of 2 MiB.
inline constexpr size_t kVaultMinCiphertextChars = 22;
inline constexpr size_t kVaultMaxCiphertextChars = 2796203;
inline constexpr size_t kVaultMinPasswordBytes = 12;
inline constexpr size_t kVaultMaxPasswordBytes = 128;
// Argon2id (RFC 9106, version 0x13): t = 3 passes, m = 64 MiB, p = 4 lanes.
inline constexpr uint32_t kVaultArgonPasses = 3;
inline constexpr uint32_t kVaultArgonMemoryKiB = 65536;
inline constexpr uint32_t kVaultArgonLanes = 4;
// The first 21 bytes of every AAD; fixed forever, since every device opens what others sealed.
inline constexpr std::string_view kVaultAADLabel = "kestrelvane-vault-v1:";
static_assert(kVaultAADLabel.size() == 21);

// The sealed vault; byte fields are base64url text without padding.
struct vaultEnvelope {
  int64_t version = 0;
  std::string vaultId;     // 32 bytes
  std::string salt;        // 16 bytes
  std::string nonce;       // 12 bytes, new for every seal
  std::string ciphertext;  // encrypted payload and the 16-byte tag
};

// n bytes of the system's random source as base64url text. CLOUD_VAULT_UNAVAILABLE "Could not
// create encryption randomness" when the source fails.
Result<std::string> vaultRandom(size_t n);

// Version, lengths and encodings, checked before anything is decrypted.
Err validateVaultEnvelope(const vaultEnvelope& e);

// Argon2id of the password's UTF-8 bytes (12 to 128, no NUL, nothing trimmed) with the 16-byte salt.
Result<SecretBuffer> vaultPasswordKey(std::string_view password, std::string_view salt);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, under one key.
class vaultAEAD {
 public:
  // CLOUD_VAULT_LOCKED "Unlock the credential vault" unless the key has 32 bytes.
  static Result<vaultAEAD> make(std::string_view key);
  // Ciphertext followed by the tag.
  Result<std::string> seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;
  // The plaintext; CLOUD_VAULT_PASSWORD when the tag does not verify, whatever the cause.
  Result<SecretBuffer> open(std::string_view nonce, std::string_view sealed, std::string_view aad) const;

 private:
  explicit vaultAEAD(SecretBuffer key) : key_(std::move(key)) {}
  SecretBuffer key_;
};

// label + account + "|" + vaultId text.
std::string vaultAAD(std::string_view account, std::string_view vaultId);

// A new envelope of the records under the identity's vaultId and salt; the records are checked
// (validateVaultPayload), sorted by connectionId and sealed with a fresh nonce.
Result<vaultEnvelope> vaultSeal(std::string_view account, std::string_view key, const std::vector<vaultRecord>& records,
                                const vaultEnvelope& identity);

// The records of an envelope, in their stored order; nothing of the plaintext on failure.
Result<std::vector<vaultRecord>> vaultOpen(std::string_view account, std::string_view key, const vaultEnvelope& e);

}  // namespace kv
