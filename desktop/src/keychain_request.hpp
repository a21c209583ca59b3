// The one request of the credential-keychain mode, read strictly from the bytes of standard input:
//   {"action":"get"|"set"|"delete","account":"<name>","value":"<base64url>"|null}
// with each member at most once, in any order, nothing unknown and only JSON white space around;
// also the array form ["<action>","<account>",<value or null>], and an action written as
// {"<action>":null}. The value is not copied where that can be avoided: without escapes it is a
// view into the input; with escapes it is decoded into a buffer of its own that is wiped.
#pragma once

#include "desktop/src/keychain_buffer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

inline constexpr size_t kMaxKeychainRequestBytes = 16384;
inline constexpr size_t kMaxKeychainAccountBytes = 128;

enum class KeychainAction { kGet, kSet, kDelete };

struct KeychainRequest {
  KeychainAction action = KeychainAction::kGet;
  std::string account;                   // not secret
  std::optional<std::string_view> value;  // absent or null: nullopt; into the input or `decoded`
  SecretBuffer decoded;                  // the value's text when it held escapes
};

// False when `input` is not one valid request (the account's rule is not checked here).
bool parse_keychain_request(std::string_view input, KeychainRequest& out);
// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_keychain_account(std::string_view account);

}  // namespace kv::desktop
