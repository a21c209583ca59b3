#include "platform/unix_socket.hpp"

#include "platform/identity.hpp"
#include "platform/private_fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kv {
namespace {

Err checkSocketDir(const std::string& dir, bool create) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return sysError("stat " + dir, errno);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
    if (lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Error::plain("runtime socket folder " + dir + " must be a private folder of the current user");
  return std::nullopt;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

long peerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

Result<Listener> Listen(const std::string& path) {
  if (auto err = ValidateEndpoint(path)) return *err;
  if (auto err = checkSocketDir(parentDir(path), true)) return *err;
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return Error::plain("runtime pipe must belong to the current user");

  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return sysError("socket", errno);
    mode_t old = umask(077);
    int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindErr = errno;
    umask(old);
    if (rc == 0) {
      if (chmod(path.c_str(), 0600) != 0) return sysError("chmod " + path, errno);
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
      if (::listen(fd.get(), 256) != 0) return sysError("listen", errno);
      Listener l;
      l.fd = std::move(fd);
      l.path = path;
      l.dev = st.st_dev;
      l.ino = st.st_ino;
      return l;
    }
    if (bindErr != EADDRINUSE || attempt > 0)
      return Error::plain(fmt::format("listen unix {}: bind: {}", path, std::strerror(bindErr)));
    // Something is there: a live server keeps it, a stale socket file is replaced.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return Error::plain(fmt::format("listen unix {}: bind: {}", path, std::strerror(bindErr)));
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return sysError("socket", errno);
    if (connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno != ECONNREFUSED)
      return Error::plain(fmt::format("listen unix {}: bind: {}", path, std::strerror(EADDRINUSE)));
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
  }
  return Error::plain("listen unix " + path + ": cannot bind");
}

void CleanupEndpoint(const Listener& l) {
  struct stat st {};
  if (l.path.empty() || lstat(l.path.c_str(), &st) != 0) return;
  if (st.st_dev == l.dev && st.st_ino == l.ino) unlink(l.path.c_str());
}

Result<UniqueFd> DialEndpoint(const std::string& path) {
  if (auto err = ValidateEndpoint(path)) return *err;
  if (auto err = checkSocketDir(parentDir(path), false)) return *err;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Error::plain("runtime pipe must belong to the current user");
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return Error::plain("runtime pipe must belong to the current user");
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sysError("socket", errno);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return sysError("connect " + path, errno);
  if (peerUID(fd.get()) != static_cast<long>(getuid()))
    return Error::plain("runtime pipe must belong to the current user");
  return fd;
}

}  // namespace kv
