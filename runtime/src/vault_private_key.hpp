// The vault's check of a private key text: whether libssh reads it, or asks for a passphrase.
#pragma once

#include <string_view>

namespace kv {

// What libssh makes of a private key file: it parses, or it is encrypted and asked for a
// passphrase (which is declined), or neither.
enum class PrivateKeyParse { kParsed, kNeedsPassphrase, kInvalid };
PrivateKeyParse parsePrivateKeyText(std::string_view text);

}  // namespace kv
