// The settings file's write: a private temporary beside it, flushed, renamed over it, the folder
// flushed.
#include "desktop/src/updater_state.hpp"

#include "platform/private_fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace kv::desktop {

namespace {

std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

bool syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<CommandError> writeUpdateSettings(const std::string& path, bool automatic) {
  const std::string dir = parentDir(path);
  const std::string text = automatic ? R"({"automatic":true})" : R"({"automatic":false})";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::string suffix = randomSuffix();
    if (suffix.empty()) return update_error::kSettings;
    tmp = dir + "/.tmp" + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return update_error::kSettings;
  }
  if (fd < 0) return update_error::kSettings;
  bool ok = writeAll(fd, text) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return update_error::kSettings;
  }
  // The new file is in place; a folder that cannot be flushed does not undo it.
  (void)syncFolder(dir);
  return std::nullopt;
}

}  // namespace kv::desktop
