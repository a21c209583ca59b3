// Byte encodings (RFC 4648 base64 in its three forms, lowercase hex) and the digests built on
// OpenSSL. Decoders are strict: one canonical spelling per value, anything else is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Standard alphabet ("+" "/"), "=" padding.
std::string base64Encode(std::string_view bytes);
// Standard alphabet without padding (the fingerprint form of OpenSSH).
std::string base64EncodeUnpadded(std::string_view bytes);
// URL-safe alphabet ("-" "_") without padding.
std::string base64URLEncode(std::string_view bytes);

// Standard alphabet, padding required, unused bits of the last group zero; CR and LF anywhere are
// skipped. nullopt for any other character, missing or misplaced padding, or non-zero unused bits.
std::optional<std::string> base64Decode(std::string_view text);
// Standard alphabet, no padding allowed, unused bits zero, no line breaks.
std::optional<std::string> base64DecodeUnpadded(std::string_view text);
// URL-safe alphabet, no padding allowed, unused bits zero, no line breaks.
std::optional<std::string> base64URLDecode(std::string_view text);

// Lowercase hexadecimal, two digits a byte.
std::string hexLower(std::string_view bytes);

// Raw digests (32 and 20 bytes). A failing digest implementation ends the process.
std::string sha256(std::string_view data);
std::string hmacSHA1(std::string_view key, std::string_view data);

}  // namespace kv
