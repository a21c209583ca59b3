// The vault's byte fields as text: the vault id, salt, nonce and ciphertext of an envelope and the
// vault id of its payload are base64url without padding, read back only from their one canonical
// spelling, so two devices never disagree on what a field holds.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kVaultIdBytes = 32;

// CLOUD_VAULT_INVALID_DATA "Invalid encrypted vault format".
RPCError invalidVaultFormat();

// The bytes of a canonical spelling (no padding, no character outside the URL-safe alphabet, zero
// unused bits), any length; nullopt otherwise. The caller wipes the bytes when they are secret.
std::optional<std::string> canonicalBase64URL(std::string_view text);

// Exactly n bytes from their canonical spelling; invalidVaultFormat() otherwise. The caller wipes
// the bytes when they are secret.
Result<std::string> vaultDecode(std::string_view text, size_t n);

}  // namespace kv
