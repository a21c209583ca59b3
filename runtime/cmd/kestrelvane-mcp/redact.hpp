// Armoured private-key blocks in result texts.
#pragma once

#include <string>
#include <string_view>

namespace kv::mcp {

inline constexpr const char* kPrivateKeyRedacted = "[PRIVATE KEY REDACTED]";

// Replaces every block from a "-----BEGIN <label>PRIVATE KEY-----" marker (label: capital letters
// and blanks, possibly none) to the nearest following end marker of the same form (the labels
// need not agree), across line breaks, by kPrivateKeyRedacted. A begin marker without an end
// marker after it is left as it is.
std::string redactPrivateKeys(std::string_view text);
// The same for a text the caller gives up: without a marker it comes back as it was, uncopied.
std::string redactPrivateKeys(std::string&& text);
// False when the text holds no marker's dashes at all, so that redactPrivateKeys would give it
// back as it is.
bool mayHoldPrivateKey(std::string_view text);

}  // namespace kv::mcp
