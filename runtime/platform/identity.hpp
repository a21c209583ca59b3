// Who the user is, where the service keeps its data and which socket it may listen on.
#pragma once

#include "base/errors.hpp"

#include <string>

namespace kv {

inline constexpr const char* kAppIdentifier = "com.harrowmerle.kestrelvane";
inline constexpr size_t kMaxEndpointBytes = 107;  // what sun_path holds, with its NUL

// The decimal real uid of the process ("1000").
Result<std::string> currentSID();
// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the app identifier.
Result<std::string> DefaultDataDir();
// The folder that holds the user's sockets: /run/user/<uid> when it is the user's private
// folder, else /tmp/kestrelvane-<uid>. Depends on the uid alone.
std::string socketBaseDir();
// <base>/Kestrelvane-<uid>
Result<std::string> defaultEndpoint();
// None when the service may use this socket path.
Err ValidateEndpoint(const std::string& path);

}  // namespace kv
