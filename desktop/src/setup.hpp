// The windowless part of application set-up: the command line kept for the server-link queue, the
// private data folder found, created and secured, the socket name, the bundled programs' paths,
// and the runtime record registered.
#pragma once

#include "desktop/core/app_state.hpp"
#include "base/errors.hpp"

#include <string>
#include <vector>

namespace kv::desktop {

inline constexpr const char* kRuntimeProgram = "binaries/kestrelvane-runtime";
inline constexpr const char* kMcpProgram = "binaries/kestrelvane-mcp";

// The data folder: refused when it is a link or not a folder, or belongs to someone else; created
// 0700 with its missing parents; made 0700 again at every start.
Err prepare_data_dir(const std::string& path);
// The folder of the running program, links resolved.
Result<std::string> resourceDir();
// Runs set-up; its error stops the program ("Failed to setup app: " + text).
Err setup_app(AppState& app, const std::vector<std::string>& commandLine);

}  // namespace kv::desktop
