#include "platform/private_fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/rand.h>

namespace kv {
namespace {

Err checkOwnedAndChmod(int fd, const struct stat& st, bool folder) {
  if (st.st_uid != geteuid()) return Error::plain("private storage must belong to the current user");
  mode_t want = folder ? 0700 : 0600;
  if ((st.st_mode & 07777) != want && fchmod(fd, want) != 0) return sysError("chmod", errno);
  return std::nullopt;
}

uint64_t randomNumber() {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) abort();
  return n % 10000000000ULL;
}

}  // namespace

std::string parentDir(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

Err protectPath(const std::string& path, bool folder) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return Error::plain(kReparseMessage);
    return sysError("open " + path, errno);
  }
  UniqueFd guard(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return sysError("stat " + path, errno);
  bool isDir = S_ISDIR(st.st_mode);
  if (folder ? !isDir : !S_ISREG(st.st_mode)) return Error::plain(kReparseMessage);
  return checkOwnedAndChmod(fd, st, folder);
}

Err ProtectFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return sysError("stat", errno);
  if (!S_ISREG(st.st_mode)) return Error::plain(kReparseMessage);
  return checkOwnedAndChmod(fd, st, false);
}

Err EnsurePrivateDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error::plain("private data directory must be absolute");
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError("lstat " + path, errno);
    std::string parent = parentDir(path);
    if (parent == path || path.find_first_not_of('/') == std::string::npos)
      return Error::plain("cannot create private data root");
    struct stat pst {};
    if (stat(parent.c_str(), &pst) != 0 && errno == ENOENT) {
      if (auto err = EnsurePrivateDir(parent)) return err;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  }
  return protectPath(path, true);
}

Result<UniqueFd> OpenRegular(const std::string& path, bool refuseLinks) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (refuseLinks ? O_NOFOLLOW : 0);
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && refuseLinks) return Error::plain("not a regular local file");
    return sysError("open " + path, errno);
  }
  UniqueFd f(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::plain("not a regular local file");
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Result<UniqueFd> LockDataDir(const std::string& dir) {
  std::string path = dir + "/runtime.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Error::plain(kReparseMessage);
    return sysError("open " + path, errno);
  }
  UniqueFd f(fd);
  if (auto err = ProtectFile(fd)) return *err;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return Error::plain("a Kestrelvane runtime already owns this data directory");
  return f;
}

Err ReplaceFile(const std::string& source, const std::string& target) {
  if (rename(source.c_str(), target.c_str()) != 0)
    return sysError("rename " + source + " " + target, errno);
  int dfd = open(parentDir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = fsync(dfd);
    int e = errno;
    close(dfd);
    if (rc != 0) return sysError("sync " + parentDir(target), e);
  }
  return std::nullopt;
}

Result<TempFile> createExclusiveTemp(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + prefix + std::to_string(randomNumber());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), path};
    if (errno != EEXIST) return sysError("create " + path, errno);
  }
  return Error::plain("cannot create a temporary file in " + dir);
}

Err RemoveFile(const std::string& path) {
  auto tmp = createExclusiveTemp(parentDir(path), ".retired-");
  if (!tmp) return tmp.error();
  tmp->fd.reset();
  Err result;
  if (auto err = ReplaceFile(path, tmp->path)) {
    result = err;
  } else if (unlink(tmp->path.c_str()) != 0) {
    result = sysError("remove " + path, errno);
  }
  unlink(tmp->path.c_str());
  return result;
}

}  // namespace kv
