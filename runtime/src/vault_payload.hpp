// The plaintext inside a vault envelope: its records, their validation, the compact JSON and its
// strict reading.
#pragma once

#include "base/errors.hpp"
#include "base/secret_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr size_t kVaultMaxRecords = 1000;
inline constexpr size_t kVaultMaxHostBytes = 253;
inline constexpr size_t kVaultMaxUserBytes = 128;
inline constexpr size_t kVaultMaxKeyNameBytes = 100;
inline constexpr size_t kVaultMaxPrivateKeyBytes = 65536;
inline constexpr size_t kVaultMaxSecretBytes = 4096;

// The saved credentials of one connection. The secrets are zeroed when the record goes away.
struct vaultRecord {
  std::string connectionId;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string hostFingerprint;  // "SHA256:" + unpadded standard base64 of 32 bytes
  std::string privateKey;       // a private key file's text
  std::string password;
  std::string passphrase;
  std::string keyName;

  vaultRecord() = default;
  vaultRecord(const vaultRecord&) = default;
  vaultRecord(vaultRecord&&) = default;
  vaultRecord& operator=(const vaultRecord&) = default;
  vaultRecord& operator=(vaultRecord&&) = default;
  ~vaultRecord();
  bool operator==(const vaultRecord&) const = default;
};

struct vaultPayload {
  int64_t version = 0;
  std::string vaultId;
  std::optional<std::vector<vaultRecord>> records;  // none: absent or null
};

// The payload rules, first failure deciding (CLOUD_VAULT_INVALID_DATA): the list, the vault id,
// then each record's shape, its host fingerprint, the password's binding and its private key.
// `records` null stands for an absent or null list.
Err validateVaultPayload(int64_t version, std::string_view vaultId, const std::vector<vaultRecord>* records);

// Compact JSON {version, vaultId, records}, record keys in declared order, empty optional
// fields left out; nullopt when it cannot be encoded. The caller wipes the text.
std::optional<std::string> encodeVaultPayload(std::string_view vaultId, const std::vector<vaultRecord>& records);

// One payload object and only white space after it; no key that the records do not declare, at
// any depth, and none twice. False on any failure; `out` then holds nothing the caller needs.
bool decodeVaultPayload(std::string_view text, vaultPayload& out);

}  // namespace kv
