/*
 * Runs a test body in a forked child whose /run/user and /tmp are fresh tmpfs mounts, so its
 * socket folder is separate from the user's. The child sets up the namespaces, mounts and folder
 * before the body runs, and reports through its exit code: 0 for success, 1 for failed
 * expectations, 2 for a failed set-up. The parent waits and turns 0 into true and other endings
 * into false.
 */
#include "desktop/tests/support/own_socket_folder.hpp"

#include "platform/identity.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kv::desktop::test {
namespace {

bool writeFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write is a failure and is not
  // continued.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A mount namespace of the process's own; a user that may not make one gets a user namespace
// first, with its own uid and gid mapped to themselves.
bool ownMountNamespace() {
  if (unshare(CLONE_NEWNS) == 0) return true;
  if (errno != EPERM) return false;
  uid_t uid = getuid();
  gid_t gid = getgid();
  // Without privilege, gid_map can be written only after setgroups is denied, so the order
  // matters. For uid 1000 the map line is "1000 1000 1": one id, mapped to itself.
  return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeFile("/proc/self/setgroups", "deny") &&
         writeFile("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) &&
         writeFile("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
}

bool emptyFileSystem(const char* where, const char* mode) {
  return mount("kv-test-socket-folder", where, "tmpfs", MS_NOSUID | MS_NODEV, fmt::format("mode={}", mode).c_str()) == 0;
}

bool prepare(SocketFolder kind) {
  // Private propagation, set before the mounts below, keeps them from spreading to the namespace
  // the process came from.
  if (!ownMountNamespace() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!emptyFileSystem("/run/user", "0755") || !emptyFileSystem("/tmp", "1777")) return false;
  const std::string folder = kind == SocketFolder::kLogin ? loginSocketDir() : fmt::format("/tmp/kestrelvane-{}", getuid());
  // The last check confirms that the code under test will choose this very folder.
  return mkdir(folder.c_str(), 0700) == 0 && socketBaseDir() == folder;
}

}  // namespace

const char* socketFolderName(SocketFolder kind) { return kind == SocketFolder::kLogin ? "/run/user/<uid>" : "/tmp/kestrelvane-<uid>"; }

bool inOwnSocketFolder(SocketFolder kind, const std::function<void()>& body) {
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!prepare(kind)) {
      std::fprintf(stderr, "cannot make a socket folder of the test's own (%s): %s\n", socketFolderName(kind),
                   std::strerror(errno));
      std::fflush(nullptr);
      _exit(2);
    }
    body();
    std::fflush(nullptr);
    // _exit skips the stdio flush, hence the explicit one above. A failure recorded before the
    // fork is inherited and also yields 1.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kv::desktop::test
