// The atomic private file write that every store of the service uses.
#pragma once

#include "base/errors.hpp"

#include <string>
#include <string_view>

namespace kv {

// Replaces the file with exactly these bytes, atomically and privately (0600): replacePrivateFile
// with a ".catalog-" temporary, the name the start-up clean-up of leftovers knows.
Err atomicJSONBytes(const std::string& path, std::string_view bytes);
// Encodes with two-space indentation and writes through atomicJSONBytes.
Err atomicJSON(const std::string& path, const Json& value);

}  // namespace kv
