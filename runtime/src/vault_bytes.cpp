/*
 * Decodes base64url text and accepts it only if encoding the bytes again gives the same text;
 * vaultDecode adds an exact length.
 */
#include "src/vault_bytes.hpp"

#include "base/encoding.hpp"
#include "base/wipe.hpp"

namespace kv {

RPCError invalidVaultFormat() { return {code::CLOUD_VAULT_INVALID_DATA, "Invalid encrypted vault format", std::nullopt}; }

std::optional<std::string> canonicalBase64URL(std::string_view text) {
  auto decoded = base64URLDecode(text);
  if (!decoded) return std::nullopt;
  std::string again = base64URLEncode(*decoded);
  // "AA" and "AB" both carry the single byte 0, but it encodes as "AA", so "AB" is never accepted.
  const bool same = again == text;
  wipeCapacity(again);
  if (!same) {
    wipeCapacity(*decoded);
    return std::nullopt;
  }
  return decoded;
}

Result<std::string> vaultDecode(std::string_view text, size_t n) {
  auto decoded = canonicalBase64URL(text);
  if (!decoded) return invalidVaultFormat();
  if (decoded->size() != n) {
    wipeCapacity(*decoded);
    return invalidVaultFormat();
  }
  return std::move(*decoded);
}

}  // namespace kv
