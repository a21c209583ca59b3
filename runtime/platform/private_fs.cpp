/*
 * Creates, reads, replaces, locks and removes local files, and keeps private ones at 0600 and
 * their folders at 0700. Checks run on an open descriptor rather than on the path, so the object
 * examined is the one that is used or has its mode changed. The two readers share one open
 * routine, whose file status then serves their owner and size checks. Replacing and removing both
 * go through an exclusively created temporary name in the target's own folder, followed by a
 * rename and a flush of that folder.
 */
#include "platform/private_fs.hpp"

#include "platform/temp_name.hpp"
#include "base/wipe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace kv {
namespace {

constexpr const char* kOtherOwnerMessage = "private storage must belong to the current user";
constexpr const char* kNotRegularMessage = "not a regular local file";

// The owner is checked before the mode is touched. The mask 07777 takes in setuid, setgid and
// sticky, so a folder at 02700 is also brought back to 0700.
Err checkOwnedAndChmod(int fd, const struct stat& st, bool folder) {
  if (st.st_uid != geteuid()) return Error::plain(kOtherOwnerMessage);
  mode_t want = folder ? 0700 : 0600;
  if ((st.st_mode & 07777) != want && fchmod(fd, want) != 0) return sysError("chmod", errno);
  return std::nullopt;
}

using OpenCheck = Checked<UniqueFd, FileCheck>;
constexpr auto refuse = checkFailed<UniqueFd, FileCheck>;

// Opens a regular local file for reading; `st` receives its status.
OpenCheck openRegularFile(const std::string& path, bool followLinks, struct stat& st) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  UniqueFd fd(open(path.c_str(), flags));
  if (!fd.valid()) {
    int e = errno;
    if (e == ENOENT) return refuse(FileCheck::kMissing, sysError("open " + path, e));
    // ELOOP counts as a refused link only when O_NOFOLLOW was set; with links followed it means
    // too many of them, which is a system error.
    if (e == ELOOP && !followLinks) return refuse(FileCheck::kLink, Error::plain(kSymlinkMessage));
    return refuse(FileCheck::kSystem, sysError("open " + path, e));
  }
  if (fstat(fd.get(), &st) != 0) return refuse(FileCheck::kSystem, sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileCheck::kNotRegular, Error::plain(kNotRegularMessage));
  // O_NONBLOCK only kept the open itself from waiting (a FIFO); reads of a regular file block.
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  OpenCheck out;
  out.value = std::move(fd);
  return out;
}

// Grows the buffer to `size` through a fresh allocation, wiping the one it leaves.
void growWiping(std::string& buffer, size_t used, size_t size) {
  // A plain resize could free the old block with the file's content still in it. `size` must be at
  // least `used`.
  std::string bigger(size, '\0');
  std::copy_n(buffer.data(), used, bigger.data());
  wipeString(buffer);
  buffer.swap(bigger);
}

// createPrivateFile; `openErrno` tells why the open itself failed (0 when it did not).
Result<UniqueFd> createPrivate(const std::string& path, int& openErrno) {
  // O_EXCL fails on a name that exists, even a link, so the unlink below removes only a file made
  // by this call. The umask can narrow the 0600 given here; ProtectFile then sets it exactly.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    openErrno = errno;
    return sysError("create " + path, openErrno);
  }
  if (auto err = ProtectFile(fd.get())) {
    unlink(path.c_str());
    return *err;
  }
  return fd;
}

}  // namespace

// Works on the text alone and ignores repeated or trailing slashes: "/a/b//" gives "/a", "/a"
// gives "/" and "a" gives ".".
std::string parentDir(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

// Opens without following a final link and does the rest through the descriptor, so a rename of
// the path in between cannot move the chmod to another object.
Err protectPath(const std::string& path, bool folder) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return Error::plain(kSymlinkMessage);
    return sysError("open " + path, errno);
  }
  UniqueFd guard(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return sysError("stat " + path, errno);
  bool isDir = S_ISDIR(st.st_mode);
  if (folder ? !isDir : !S_ISREG(st.st_mode)) return Error::plain(kSymlinkMessage);
  return checkOwnedAndChmod(fd, st, folder);
}

Err ProtectFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return sysError("stat", errno);
  if (!S_ISREG(st.st_mode)) return Error::plain(kSymlinkMessage);
  return checkOwnedAndChmod(fd, st, false);
}

// Missing parents are made first, by recursion, each ending at 0700. Parents that already exist
// keep their mode: with /a present, "/a/b/c" makes b and c and leaves /a alone.
Err EnsurePrivateDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error::plain("private data directory must be absolute");
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError("lstat " + path, errno);
    std::string parent = parentDir(path);
    // A path of slashes only has no parent to go up to, so this also ends the recursion.
    if (parent == path || path.find_first_not_of('/') == std::string::npos)
      return Error::plain("cannot create private data root");
    struct stat pst {};
    if (stat(parent.c_str(), &pst) != 0 && errno == ENOENT) {
      if (auto err = EnsurePrivateDir(parent)) return err;
    }
    // EEXIST means that something appeared at the path after the lstat; protectPath then decides
    // whether it is acceptable.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  }
  return protectPath(path, true);
}

Result<UniqueFd> OpenRegular(const std::string& path, bool refuseLinks) {
  struct stat st {};
  auto f = openRegularFile(path, !refuseLinks, st);
  if (f.failed == FileCheck::kLink) return Error::plain(kNotRegularMessage);
  if (!f) return *f.error;
  return std::move(f.value);
}

// The lock lasts as long as the returned descriptor stays open, so the caller must hold it while
// it uses the folder. The kernel drops it when the process ends, and a leftover runtime.lock file
// does not block the next start.
Result<UniqueFd> LockDataDir(const std::string& dir) {
  std::string path = dir + "/runtime.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Error::plain(kSymlinkMessage);
    return sysError("open " + path, errno);
  }
  UniqueFd f(fd);
  if (auto err = ProtectFile(fd)) return *err;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return Error::plain("a Kestrelvane runtime already owns this data directory");
  return f;
}

namespace {

// Flushes the folder holding `path`; a folder that cannot be opened is not flushed.
Err syncParent(const std::string& path) {
  const std::string dir = parentDir(path);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  int rc = fsync(dfd);
  // Saved first because close may overwrite errno.
  int e = errno;
  close(dfd);
  if (rc != 0) return sysError("sync " + dir, e);
  return std::nullopt;
}

// Renames source onto target atomically, then flushes the target's folder.
Err renameSynced(const std::string& source, const std::string& target) {
  if (rename(source.c_str(), target.c_str()) != 0)
    return sysError("rename " + source + " " + target, errno);
  return syncParent(target);
}

}  // namespace

// The temporary file lies in the target's folder because rename cannot cross file systems. Its
// content is flushed before the rename, so the target name leads to the old content or to the
// complete new one.
ReplaceResult replacePrivateFile(const std::string& path, std::string_view bytes, const std::string& tempPrefix) {
  auto notReplaced = [](Error e) { return checkFailed<std::monostate>(ReplaceCheck::kNotReplaced, std::move(e)); };
  auto tmp = createExclusiveTemp(parentDir(path), tempPrefix);
  if (!tmp) return notReplaced(tmp.error());
  // Removes the temporary name on each way out; after a successful rename the name is gone and the
  // unlink finds nothing. It refers to `tmp->path`, so it must be declared after `tmp`.
  struct RemoveTemp {
    const std::string& p;
    ~RemoveTemp() { unlink(p.c_str()); }
  } removeTemp{tmp->path};

  // Keeps the first failure, while the descriptor is closed either way.
  Err failure;
  if (int e = writeAll(tmp->fd.get(), bytes)) failure = sysError("write " + tmp->path, e);
  if (!failure && fsync(tmp->fd.get()) != 0) failure = sysError("sync " + tmp->path, errno);
  int closeErr = tmp->fd.close();
  if (failure) return notReplaced(*failure);
  if (closeErr != 0) return notReplaced(sysError("close " + tmp->path, closeErr));
  if (rename(tmp->path.c_str(), path.c_str()) != 0)
    return notReplaced(sysError("rename " + tmp->path + " " + path, errno));
  // The new content is already in place here, so a separate check value tells the caller that only
  // the folder flush failed.
  if (auto err = syncParent(path)) return checkFailed<std::monostate>(ReplaceCheck::kFolderSync, *err);
  return {};
}

Result<TempFile> createExclusiveTemp(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + prefix + randomTempSuffix(kTempDigits, 10);
    int openErrno = 0;
    auto f = createPrivate(path, openErrno);
    if (f) return TempFile{std::move(*f), path};
    // Only a name collision is worth another random suffix. When the open worked but protecting
    // the file failed, `openErrno` is still 0 and the error is returned at once.
    if (openErrno != EEXIST) return f.error();
  }
  return Error::plain("cannot create a temporary file in " + dir);
}

Result<UniqueFd> createPrivateFile(const std::string& path) {
  int openErrno = 0;
  return createPrivate(path, openErrno);
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
// other 6. Returns 0 or an errno.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress on a non-empty write becomes an error, since retrying could loop forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Checked<std::string, FileCheck> readLocalFile(const std::string& path, const FileReadRule& rule) {
  constexpr auto fail = checkFailed<std::string, FileCheck>;
  struct stat st {};
  auto f = openRegularFile(path, rule.followLinks, st);
  if (!f) return fail(f.failed, *f.error);
  if (rule.checkOwner && st.st_uid != geteuid()) return fail(FileCheck::kOtherOwner, Error::plain(kOtherOwnerMessage));
  auto tooLarge = [&] {
    return fail(FileCheck::kTooLarge, Error::plain(fmt::format("{} is larger than {} bytes", path, rule.limitBytes)));
  };
  // Leaves room for `limit + 1` without wrapping to 0.
  size_t limit = std::min(rule.limitBytes, SIZE_MAX - 1);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return tooLarge();

  // Room for the size the file has now and one byte more, so the end is seen without growing.
  Checked<std::string, FileCheck> out;
  std::string& buffer = out.value;
  buffer.assign(std::min(static_cast<size_t>(st.st_size), limit) + 1, '\0');
  size_t used = 0;
  for (;;) {
    // A full buffer means that the file has grown since its status was read. The buffer may reach
    // one byte past the limit, and filling that byte proves the file too large.
    if (used == buffer.size()) {
      if (used > limit) {
        wipeString(buffer);
        return tooLarge();
      }
      // Doubles, by at least 4096 and never past `limit + 1`: with a limit of 10000 and a first
      // buffer of 100, the sizes run 4196, 8392, 10001.
      growWiping(buffer, used, used + std::min(std::max<size_t>(used, 4096), limit + 1 - used));
    }
    ssize_t n = read(f.value.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      wipeString(buffer);
      return fail(FileCheck::kRead, sysError("read " + path, e));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buffer.resize(used);
  return out;
}

Checked<MappedFile, FileCheck> mapLocalFile(const std::string& path, const FileReadRule& rule) {
  constexpr auto fail = checkFailed<MappedFile, FileCheck>;
  struct stat st {};
  auto f = openRegularFile(path, rule.followLinks, st);
  if (!f) return fail(f.failed, *f.error);
  if (rule.checkOwner && st.st_uid != geteuid()) return fail(FileCheck::kOtherOwner, Error::plain(kOtherOwnerMessage));
  // The size read at open fixes the length of the view, so bytes appended later are not seen.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > std::min(rule.limitBytes, SIZE_MAX - 1))
    return fail(FileCheck::kTooLarge, Error::plain(fmt::format("{} is larger than {} bytes", path, rule.limitBytes)));
  Checked<MappedFile, FileCheck> out;
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) return out;  // nothing to map: an empty view
  // Populated at once: one call maps every page instead of a fault per page while it is read.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, f.value.get(), 0);
  if (data == MAP_FAILED) return fail(FileCheck::kRead, sysError("read " + path, errno));
  // The mapping outlives the descriptor, which closes on return; MappedFile now owns the pages.
  out.value = MappedFile(data, size);
  return out;
}

// Renames the file onto a freshly reserved temporary name, flushes the folder, then unlinks that
// name. The path is thus vacated in one atomic step.
Err RemoveFile(const std::string& path) {
  auto tmp = createExclusiveTemp(parentDir(path), ".retired-");
  if (!tmp) return tmp.error();
  tmp->fd.reset();
  Err result;
  if (auto err = renameSynced(path, tmp->path)) {
    result = err;
  } else if (unlink(tmp->path.c_str()) != 0) {
    result = sysError("remove " + path, errno);
  }
  // Clears the empty placeholder when the rename failed, or the retired file when only the folder
  // flush did. An error therefore does not prove that the file is still at `path`.
  unlink(tmp->path.c_str());
  return result;
}

}  // namespace kv
