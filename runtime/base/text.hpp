// Small text rules shared across the service.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Trims white space (ASCII and Unicode spaces) at both ends.
std::string trimSpace(std::string_view s);
// True when every byte is a lowercase hexadecimal digit (0-9, a-f); true for the empty text.
bool lowerHex(std::string_view s);
// True when the text holds a control character: C0 (U+0000–U+001F), DEL, or C1 (U+0080–U+009F,
// the UTF-8 bytes C2 80 to C2 9F).
bool hasControl(std::string_view s);
// Equal when each ASCII letter is compared without its case; other bytes as they are.
bool equalFoldASCII(std::string_view a, std::string_view b);
// The bytes as a message can show them: printable characters, valid UTF-8 beyond ASCII included,
// stand as they are; "\" becomes "\\", tab, LF and CR become \t, \n and \r, a C1 control character
// \u0080 to \u009f, and every other control byte and every byte that starts no valid UTF-8
// sequence \xHH (lowercase hexadecimal). Nothing else is changed, so the original can be read back.
std::string visibleBytes(std::string_view s);
// One POSIX shell word: the value in single quotes, each inner ' written as '"'"'.
std::string shellQuote(std::string_view s);

}  // namespace kv
