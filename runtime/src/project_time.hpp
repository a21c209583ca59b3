// Time stamps of project saves and activity: UTC with the fraction of the second to nanoseconds.
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kv {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z"; the fraction to nanoseconds with trailing zeros dropped, none when zero.
std::string formatNanoTimestamp(NanoTime t);
// The current time in that form.
std::string nowNano();
// Reads an RFC 3339 time ("2026-01-02T03:04:05Z", an optional fraction of up to nine digits, "Z"
// or a "+hh:mm"/"-hh:mm" offset). The error text names the text that failed and why.
Result<NanoTime> parseRFC3339(std::string_view text);

}  // namespace kv
