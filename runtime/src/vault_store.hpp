// The credential vault of the signed-in cloud account as this device keeps it: the local file
// "vault-<sha256 hex of the account id>.json" (compact JSON, at most 6 MiB, written only by the
// atomic private write and never deleted), the state in memory (`credentialVault`, guarded by
// cloudMu), the record of the service's copy at /v1/vault, and the pure rules of the store: the
// three-way merge of records and the key-file read.
//
// Secrets: the key lives in a VaultKey (inline bytes, zeroed wherever a copy goes away); records
// zero their secrets when destroyed (vault_payload.hpp).
#pragma once

#include "base/errors.hpp"
#include "src/cloud_types.hpp"
#include "src/vault_crypto.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr size_t kVaultFileBytes = 6u << 20;
inline constexpr size_t kVaultKeyFileBytes = 65536;

// The 32-byte vault key, or none. The bytes are held inline, so that a copy never leaves a heap
// block behind, and every copy zeroes them when it is wiped, reassigned or destroyed.
class VaultKey {
 public:
  VaultKey() = default;
  VaultKey(const VaultKey&) = default;
  VaultKey& operator=(const VaultKey&) = default;
  ~VaultKey() { wipe(); }
  // A key of exactly 32 bytes; none for any other length.
  static VaultKey of(std::string_view bytes);
  bool present() const { return present_; }
  std::string_view view() const { return present_ ? std::string_view(bytes_.data(), bytes_.size()) : std::string_view(); }
  // Where the bytes lie (tests look at them after a wipe).
  const std::array<char, kVaultKeyBytes>& storage() const { return bytes_; }
  void wipe();

 private:
  std::array<char, kVaultKeyBytes> bytes_{};
  bool present_ = false;
};

// The vault in memory: the fields of the local file, then what only memory holds.
struct credentialVault {
  // ---- the file's fields (`vaultCache`), in its key order ----
  int64_t version = 1;
  std::string account;
  bool enabled = false;
  int64_t revision = 0;
  std::string lastSyncAt;
  std::optional<vaultEnvelope> current;  // this device's records, sealed
  std::optional<vaultEnvelope> base;     // the envelope last agreed with the service

  // ---- memory only ----
  VaultKey key;                          // unlocked exactly when present
  std::vector<vaultRecord> records;      // opened from `current`; empty while locked
  std::vector<vaultRecord> baseRecords;  // opened from `base`; empty while locked
  bool remoteExists = false;
  bool hasSavedKey = false;

  bool unlocked() const { return key.present(); }
  // Wipes the key and forgets the opened records.
  void lock();
};

// The service's copy as GET and PUT /v1/vault answer it (`vaultRemote`).
struct VaultRemote {
  int64_t revision = 0;
  std::string updatedAt;
  std::optional<vaultEnvelope> envelope;
};

// "vault-" + SHA-256 hex of the account id + ".json".
std::string vaultFileName(std::string_view account);

// Compact JSON of the file's fields in their order, lastSyncAt and the envelopes left out when
// empty; nullopt when it cannot be encoded.
std::optional<std::string> encodeVaultCache(const credentialVault& v);
// The file read strictly: one object, only white space after it, no undeclared key at any depth
// and none twice. Fills the file's fields of `out`.
bool decodeVaultCacheStrict(std::string_view text, credentialVault& out);
// The file read as request parameters are: unknown keys ignored, matched without regard to case.
bool decodeVaultCacheLenient(std::string_view text, credentialVault& out);

Json toJson(const vaultEnvelope& e);
// The strict reader of a `vaultRemote` reply.
StrictValue strictVaultRemote(VaultRemote* out);
bool sameIdentity(const vaultEnvelope& a, const vaultEnvelope& b);
bool sameEnvelope(const vaultEnvelope& a, const vaultEnvelope& b);

// The reply of every vault method, in its key order; `v` none before the vault was loaded.
Json vaultStatusJson(const credentialVault& v, bool available);

// Three-way merge by connectionId: a record only one side holds is kept, a change on one side is
// taken, a different change on both sides fails the whole merge. Sorted by connectionId.
Result<std::vector<vaultRecord>> mergeVaultRecords(const std::vector<vaultRecord>& base,
                                                   const std::vector<vaultRecord>& local,
                                                   const std::vector<vaultRecord>& remote);

// The text of a private key file (links followed) of at most 64 KiB; the open's error as it is,
// "invalid key" for anything else. The caller wipes the text.
Result<std::string> readLinkedPrivateKey(const std::string& path);

}  // namespace kv
