// The installer's start, in two steps: first the verified package written as a new 0700 file in a
// new 0700 folder inside the program's own cache folder (before anything is stopped), then, once
// the runtime has gone, that file run with an argument vector in a session of its own, its
// messages in the log beside it. An install that fails after the hand-over leaves its reason in
// that folder too; the next start reads it once.
#pragma once

#include "desktop/src/updater_errors.hpp"
#include "desktop/src/updater_release.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kv::desktop {

// Our own arguments for a passive update install, before the release's and the program's.
inline constexpr const char* kInstallerPassive = "--passive";
inline constexpr const char* kInstallerUpdate = "--update";
// The program's own folder inside the user's cache folder.
inline constexpr const char* kCacheFolderName = "com.harrowmerle.kestrelvane";
// In that folder: the installer's messages of the last update, and the reason a failed one left
// ("disk-full" or "failed", one line).
inline constexpr const char* kInstallLogName = "install.log";
inline constexpr const char* kInstallFailedName = "install-failed";

struct InstallerFile {
  std::string dir;   // the new private folder that holds it
  std::string path;  // the installer program
};

// The user's cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache) is followed wherever it
// links and created 0700 when missing; an existing one keeps its mode. The program's own folder
// inside must be a real folder of the user's, made 0700. Nothing is left behind on failure.
std::optional<InstallerFile> writeInstaller(const std::string& package, const UpdateRelease& release);
// Removes the installer and its folder.
void discardInstaller(const InstallerFile& file);
// True once the installer runs (its exec succeeded); otherwise the file is discarded.
bool startInstaller(const InstallerFile& file, const UpdateRelease& release,
                    const std::vector<std::string>& programArgs);

// The reason an install left at its failure, read and removed: the error the updates panel shows.
std::optional<CommandError> takeInstallFailure();

// Whether the user can replace the program folder: the installer swaps it within its parent, so
// both must be writable.
bool programFolderWritable(const std::string& folder);

}  // namespace kv::desktop
