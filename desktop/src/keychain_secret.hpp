// The vault keys in the user's Secret Service, through libsecret: one item per account in the
// default collection, schema "com.harrowmerle.kestrelvane.vault.v1" with the attribute "account",
// the 32 raw key bytes as its secret ("application/octet-stream"). No other store: without a
// Secret Service every call is unavailable.
#pragma once

#include "desktop/src/keychain_buffer.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace kv::desktop {

inline constexpr const char* kKeychainSchema = "com.harrowmerle.kestrelvane.vault.v1";
inline constexpr size_t kKeychainKeyBytes = 32;

enum class KeychainStatus { kOk, kNotFound, kInvalidValue, kUnavailable };

// Each call gives up (unavailable) once `deadline` has passed, e.g. while the service waits for a
// prompt that nobody answers.
// On kOk, `key` holds the 32 bytes (a buffer of exactly that size). An item of another length is
// kInvalidValue; no item is kNotFound; any failure of the service is kUnavailable.
KeychainStatus keychain_read(const std::string& account, SecretBuffer& key, std::chrono::seconds deadline);
// Stores or replaces the account's key; kOk or kUnavailable.
KeychainStatus keychain_write(const std::string& account, const SecretBuffer& key, std::chrono::seconds deadline);
// Removes the account's key; a missing key is kOk; otherwise kOk or kUnavailable.
KeychainStatus keychain_delete(const std::string& account, std::chrono::seconds deadline);
// GLib's log writer set to drop every message: the mode writes nothing on standard error.
void silence_glib_logging();

}  // namespace kv::desktop
