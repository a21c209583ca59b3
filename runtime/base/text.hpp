// Small text rules shared across the service.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Trims white space (ASCII and Unicode spaces) at both ends.
std::string trimSpace(std::string_view s);
// One POSIX shell word: the value in single quotes, each inner ' written as '"'"'.
std::string shellQuote(std::string_view s);

}  // namespace kv
