// Base64 written straight into a text being built (a reply, a request body), with no string of
// its own: the standard alphabet with "=" padding, the same text as base64Encode
// (base/encoding.hpp), which is implemented beside it.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Appends the standard base64 text of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);

}  // namespace kv
