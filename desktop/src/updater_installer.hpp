// The installer's start: the verified package written as a new 0700 file in a new 0700 folder
// under the user's cache folder, run with an argument vector in a session of its own.
#pragma once

#include "desktop/src/updater_state.hpp"

#include <string>
#include <vector>

namespace kv::desktop {

// Our own arguments for a passive update install, before the release's and the program's.
inline constexpr const char* kInstallerPassive = "--passive";
inline constexpr const char* kInstallerUpdate = "--update";

// True once the installer runs (its exec succeeded).
bool startInstaller(const std::string& package, const UpdateRelease& release,
                    const std::vector<std::string>& programArgs);

}  // namespace kv::desktop
