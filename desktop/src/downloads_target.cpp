// The local end of a download: what the chosen path is, the temporary file beside it, and the
// final move that never writes over a file it was not told about.
#include "desktop/src/downloads.hpp"

#include "desktop/src/transport.hpp"
#include "platform/temp_name.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace kv::desktop {
namespace {

constexpr int kTempAttempts = 65536;

// The process's umask, read without changing it (umask(2) can only read by setting).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `name` in `dir` is still the file open on `fd`.
bool stillNamed(int dir, const std::string& name, int fd) {
  struct stat opened {}, named {};
  return fstat(fd, &opened) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The move to a new name on a file system with neither a no-replace rename nor hard links: the
// exclusive create of the name fails when a file appeared there; the temporary file then goes
// over that empty placeholder, as long as the name still holds it.
bool moveOverPlaceholder(int dir, const TempFile& temp, const std::string& target) {
  UniqueFd placeholder(openat(dir, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!placeholder.valid()) return false;
  if (stillNamed(dir, target, placeholder.get()) && renameat(dir, temp.name.c_str(), dir, target.c_str()) == 0)
    return true;
  if (stillNamed(dir, target, placeholder.get())) (void)unlinkat(dir, target.c_str(), 0);
  return false;
}

}  // namespace

bool sameTarget(const TargetState& a, const TargetState& b) {
  if (a.absent || b.absent) return a.absent == b.absent;
  return a.device == b.device && a.inode == b.inode && a.size == b.size && sameTime(a.modified, b.modified) &&
         sameTime(a.changed, b.changed);
}

Result<TargetState> inspect_target_path(int dir, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TargetState{};
    return Error::plain("Не удалось проверить файл назначения");
  }
  if (!S_ISREG(st.st_mode)) return Error::plain("Выберите обычный файл, не папку или ссылку");
  TargetState t;
  t.absent = false;
  t.device = st.st_dev;
  t.inode = st.st_ino;
  t.size = st.st_size;
  t.modified = st.st_mtim;
  t.changed = st.st_ctim;
  t.permissions = st.st_mode & 0777;
  return t;
}

Result<TempFile> create_download_temp(int dir) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = kDownloadTempPrefix + randomTempSuffix(kTempLettersAndDigits, 6);
    int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) break;
  }
  return Error::plain("Не удалось создать временный файл в выбранной папке");
}

Err move_into_place(int dir, const TempFile& temp, const std::string& target, const TargetState& replaced,
                    const NoReplaceCalls& calls) {
  const bool replace = !replaced.absent;
  const char* refused = replace ? "Не удалось заменить файл назначения" : "Файл назначения уже существует или недоступен";
  mode_t mode = replace ? replaced.permissions : 0666 & ~currentUmask();
  if (fchmod(temp.fd.get(), mode) != 0) return Error::plain(refused);
  if (replace) {
    if (renameat(dir, temp.name.c_str(), dir, target.c_str()) != 0) return Error::plain(refused);
  } else if (calls.rename(dir, temp.name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the flag: a hard link fails, as the move must, when the name exists.
    if (errno != EINVAL && errno != ENOSYS) return Error::plain(refused);
    if (calls.link(dir, temp.name.c_str(), dir, target.c_str(), 0) == 0) {
      (void)unlinkat(dir, temp.name.c_str(), 0);
    } else if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
      return Error::plain(refused);
    } else if (!moveOverPlaceholder(dir, temp, target)) {
      return Error::plain(refused);
    }
  }
  (void)fsync(dir);
  return std::nullopt;
}

}  // namespace kv::desktop
