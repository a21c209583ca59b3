// The settings file's write: the platform's atomic private-file replace (a private temporary beside
// it, flushed, renamed over it, the folder flushed).
#include "desktop/src/updater_state.hpp"

#include "platform/private_fs.hpp"

namespace kv::desktop {

std::optional<CommandError> writeUpdateSettings(const std::string& path, bool automatic) {
  const std::string text = automatic ? R"({"automatic":true})" : R"({"automatic":false})";
  // The new file is in place once it is renamed; a folder that cannot be flushed does not undo it.
  auto written = replacePrivateFile(path, text, ".tmp");
  if (!written && written.failed != ReplaceCheck::kFolderSync) return update_error::kSettings;
  return std::nullopt;
}

}  // namespace kv::desktop
