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
// The folder that holds the user's sockets: loginSocketDir() when it is the user's private
// folder, else /tmp/kestrelvane-<uid>. Depends on the uid alone.
std::string socketBaseDir();
// /run/user/<uid>, a login's runtime folder.
std::string loginSocketDir();
// <base>/Kestrelvane-<uid>
Result<std::string> defaultEndpoint();
// None when the service may use this socket path.
Err ValidateEndpoint(const std::string& path);
// None when `dir` may become the private data folder: it must not be the root folder, the
// user's home folder ($HOME or the account's) or a folder that holds it, compared after
// resolving links in the part that exists, and it may hold no "." or ".." elements. The
// data folder is made 0700 and filled, so a folder like these would be taken over.
Err checkDataDirLocation(const std::string& dir);

}  // namespace kv
