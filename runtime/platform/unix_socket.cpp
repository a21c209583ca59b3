/*
 * Binds and dials the user's Unix socket, with checks on both sides that keep other users out.
 * Listening and dialling share the folder check and the address filling, but only listening may
 * create the folder. A dial works from the outside in: the folder, the socket file, its access
 * list, then the connection, and last the user behind it as the kernel reports it. Listen records
 * the device and inode of the file it bound, and CleanupEndpoint depends on them.
 */
#include "platform/unix_socket.hpp"

#include "platform/identity.hpp"
#include "platform/private_fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kv {
namespace {

// Shared by several refusals: a wrong kind or owner, open mode bits, an access list, a foreign
// peer and a path too long for the address. A dialler tells them apart by the DialCheck.
constexpr const char* kNotOursMessage = "runtime pipe must belong to the current user";

// None, or why the socket folder is refused; `check` tells which rule it broke and `errnum` the
// system error behind a kSystem refusal.
Err checkSocketDir(const std::string& dir, bool create, DialCheck& check, int& errnum) {
  // lstat does not follow links, so a symbolic link to a private folder fails the S_ISDIR test
  // below.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    int e = errnum = errno;
    check = e == ENOENT ? DialCheck::kNoSocket : DialCheck::kSystem;
    if (e != ENOENT || !create) return sysError("stat " + dir, e);
    check = DialCheck::kSystem;
    // EEXIST means another process made the folder in between. That is no failure, because the
    // second lstat lets the rules below judge whatever is there now.
    if (mkdir(dir.c_str(), 0700) != 0 && (errnum = errno) != EEXIST) return sysError("mkdir " + dir, errnum);
    if (lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errnum = errno);
  }
  bool ours = S_ISDIR(st.st_mode) && st.st_uid == getuid();
  // Mode 0750 leaves 050 after the mask and is refused; 0700 leaves 0. Wrong kind or owner is
  // reported ahead of open permission bits.
  if (!ours || (st.st_mode & 077) != 0) {
    check = ours ? DialCheck::kOtherUserAccess : DialCheck::kNotPrivate;
    return Error::plain("runtime socket folder " + dir + " must be a private folder of the current user");
  }
  return std::nullopt;
}

// Whether the file's access ACL has entries beyond owner, group and other. Entries for other
// users only take effect through the mask, which shows in the group bits; an ACL is refused
// even when its mask grants nothing, as a private socket has no reason to carry one.
Result<bool> hasExtendedAcl(const std::string& path) {
  constexpr uint16_t kAclUser = 0x02, kAclGroup = 0x08;
  // Linux limits an attribute's value to 64 KiB, so one read is enough and no size query is
  // needed.
  std::vector<unsigned char> buf(65536);
  ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  if (n < 0) {
    int e = errno;
    // No access list, or a file system without them: the mode bits, which the dial checks
    // separately, are then the whole story.
    if (e == ENODATA || e == ENOTSUP) return false;
    Error err = sysError("read the access list of " + path, e);
    // Building the error may change errno, and DialPrivateSocket reads it after this returns.
    errno = e;
    return err;
  }
  // A four-byte version header, then entries of tag (16 bits), permissions (16), id (32).
  for (size_t off = 4; off + 8 <= static_cast<size_t>(n); off += 8) {
    // Tags are little-endian. A list with just owner, group and other is 28 bytes: entries at
    // offsets 4, 12 and 20, then 28 + 8 exceeds 28 and the loop ends with no match.
    uint16_t tag = static_cast<uint16_t>(buf[off] | (buf[off + 1] << 8));
    if (tag == kAclUser || tag == kAclGroup) return true;
  }
  return false;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path as long as the whole field is refused too, so at least one zero from the memset ends
  // the string.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

long peerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer. A failure gives -1, which does not match
  // the user's own uid in the dial's comparison.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

Result<Listener> Listen(const std::string& path) {
  if (auto err = ValidateEndpoint(path)) return *err;
  DialCheck ignored = DialCheck::kNone;
  int ignoredErrno = 0;
  if (auto err = checkSocketDir(parentDir(path), true, ignored, ignoredErrno)) return *err;
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return Error::plain(kNotOursMessage);

  // The second round is for the bind after a stale file was removed. If the name is taken again by
  // then, the loop gives up instead of removing files repeatedly.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return sysError("socket", errno);
    // The socket file is created by bind itself, so the mask denies others from its first moment.
    // The mask belongs to the whole process and is put back at once.
    mode_t old = umask(077);
    int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindErr = errno;
    umask(old);
    if (rc == 0) {
      if (chmod(path.c_str(), 0600) != 0) return sysError("chmod " + path, errno);
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
      // Listening starts after the mode is set and the file identified; until then clients are
      // refused.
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
    // Anything but a socket, such as a regular file or a link, is left alone and the bind error is
    // reported.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return Error::plain(fmt::format("listen unix {}: bind: {}", path, std::strerror(bindErr)));
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return sysError("socket", errno);
    // Only a refused connection counts as stale. Success or any other error leaves the file in
    // place.
    if (connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno != ECONNREFUSED)
      return Error::plain(fmt::format("listen unix {}: bind: {}", path, std::strerror(EADDRINUSE)));
    // ENOENT means someone else removed it first, which serves the next bind just as well.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
  }
  return Error::plain("listen unix " + path + ": cannot bind");
}

void CleanupEndpoint(const Listener& l) {
  struct stat st {};
  if (l.path.empty() || lstat(l.path.c_str(), &st) != 0) return;
  // Another server may have put its own socket at this path since; a different device or inode
  // leaves that one in place.
  if (st.st_dev == l.dev && st.st_ino == l.ino) unlink(l.path.c_str());
}

DialResult DialEndpoint(const std::string& path, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds busyRetry) {
  if (auto err = ValidateEndpoint(path)) return checkFailed<UniqueFd>(DialCheck::kEndpoint, *err);
  return DialPrivateSocket(path, deadline, busyRetry);
}

DialResult DialEndpoint(const std::string& path, std::chrono::milliseconds timeout) {
  // The timeout becomes a fixed moment here, so the time spent on the checks counts against it as
  // well.
  return DialEndpoint(path, std::chrono::steady_clock::now() + timeout);
}

DialResult DialPrivateSocket(const std::string& path, std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds busyRetry) {
  auto fail = checkFailed<UniqueFd, DialCheck>;
  auto failSys = [](DialCheck check, Error error, int errnum) {
    DialResult r = checkFailed<UniqueFd, DialCheck>(check, std::move(error));
    // errnum stays 0 for the other checks, even when a system call's error led to them.
    if (check == DialCheck::kSystem) r.errnum = errnum;
    return r;
  };
  DialCheck dirCheck = DialCheck::kNone;
  int dirErrno = 0;
  if (auto err = checkSocketDir(parentDir(path), false, dirCheck, dirErrno)) {
    DialResult r = failSys(dirCheck, *err, dirErrno);
    r.inFolder = true;
    return r;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return failSys(e == ENOENT ? DialCheck::kNoSocket : DialCheck::kSystem, sysError("stat " + path, e), e);
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) return fail(DialCheck::kNotPrivate, Error::plain(kNotOursMessage));
  if ((st.st_mode & 077) != 0) return fail(DialCheck::kOtherUserAccess, Error::plain(kNotOursMessage));
  auto acl = hasExtendedAcl(path);
  // Uses the errno that hasExtendedAcl put back, so nothing may run between that call and this
  // line.
  if (!acl) return failSys(DialCheck::kSystem, acl.error(), errno);
  if (*acl) return fail(DialCheck::kOtherUserAccess, Error::plain(kNotOursMessage));
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return fail(DialCheck::kEndpoint, Error::plain(kNotOursMessage));

  // Non-blocking, so that a full backlog answers EAGAIN and the loop can keep to the deadline
  // instead of waiting inside connect.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    int e = errno;
    return failSys(DialCheck::kSystem, sysError("socket", e), e);
  }
  auto timedOut = [&] { return fail(DialCheck::kTimeout, sysError("connect " + path, ETIMEDOUT)); };
  // A Unix socket connects at once or, while the server's backlog is full, answers EAGAIN.
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN) {
      // The file vanished after the checks above, or no server listens on it.
      bool gone = e == ENOENT || e == ECONNREFUSED;
      return failSys(gone ? DialCheck::kNoSocket : DialCheck::kSystem, sysError("connect " + path, e), e);
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return timedOut();
    // Never sleeps past the deadline: with 3 ms left and a retry of 5 ms it sleeps 3 ms, then
    // tries once more.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, busyRetry));
  }
  // The checks above looked at a path, which may change before the connect; this one asks about
  // the connection actually made.
  if (peerUID(fd.get()) != static_cast<long>(getuid())) return fail(DialCheck::kPeerUID, Error::plain(kNotOursMessage));
  // A connection made too late is dropped, even if the backlog was never full.
  if (std::chrono::steady_clock::now() > deadline) return timedOut();
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int e = errno;
    return failSys(DialCheck::kSystem, sysError("fcntl", e), e);
  }
  DialResult out;
  out.value = std::move(fd);
  return out;
}

}  // namespace kv
