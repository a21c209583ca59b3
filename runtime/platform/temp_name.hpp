// The random part of a temporary file's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kTempDigits = "0123456789";
inline constexpr std::string_view kTempLettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters drawn uniformly from `alphabet` (at most 256 characters) with the system's
// random generator; a failing generator ends the process.
std::string randomTempSuffix(std::string_view alphabet, size_t length);

}  // namespace kv
