// The path a request names: the request target of the request line, decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The percent-decoded path of a request target, without its query: "/p?q" gives "/p", the
// absolute form "http://host/p?q" gives "/p", "*" gives "*". A "#" is part of the path, as a
// request target has no fragment. nullopt when no request may carry the target (a broken
// escape, a relative path, a bad host in the absolute form).
std::optional<std::string> requestPath(std::string_view target);

}  // namespace kv
