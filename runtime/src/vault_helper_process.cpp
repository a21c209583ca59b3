#include "src/vault_helper_process.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKeychainArgument = "--credential-keychain";
// Without a process descriptor, how often the run looks whether the helper has ended.
constexpr int kExitPollMs = 5;

// The request goes into the pipe before the helper starts: it is far below the pipe's capacity,
// so the write never blocks and never meets a closed reader (no SIGPIPE).
bool fillRequestPipe(int fd, std::string_view request) {
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return false;
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = write(fd, request.data() + off, request.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

class SpawnSetup {
 public:
  SpawnSetup(int in, int out) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    ok_ = posix_spawn_file_actions_adddup2(&actions_, in, 0) == 0 &&
          posix_spawn_file_actions_adddup2(&actions_, out, 1) == 0 &&
          posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
          posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    // Its own group (so that the deadline reaches whatever it starts), an empty signal mask and
    // default dispositions: the runtime blocks its stop signals and ignores SIGPIPE.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    ok_ = ok_ && posix_spawnattr_setpgroup(&attr_, 0) == 0 && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  pid_t spawn(const std::string& path) {
    if (!ok_) return -1;
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(kKeychainArgument), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv, environ) == 0 ? pid : -1;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Whether the process has ended, leaving it a zombie: its id, and so its group's, stays taken
// until it is reaped, so that killing the group can never reach anyone else.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Reads what is there; false once the output is over (end, error, or a write beyond the bound).
bool readSome(int fd, boundedVaultOutput& out) {
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  bool more = n > 0 && out.Write(std::string_view(chunk, static_cast<size_t>(n))).ok();
  wipeBytes(chunk, sizeof chunk);
  return more;
}

}  // namespace

Result<size_t> boundedVaultOutput::Write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kVaultHelperOutputBytes) {
    overflow = true;
    return Error::plain("keychain response limit");
  }
  buf_.append(bytes);
  return bytes.size();
}

VaultHelperRun runVaultHelper(const std::string& path, std::string_view request, std::chrono::milliseconds limit,
                              boundedVaultOutput& out, int stopFd) {
  const auto deadline = Clock::now() + limit;
  VaultHelperRun run;
  int in[2], o[2];
  if (pipe2(in, O_CLOEXEC) != 0) return run;
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (pipe2(o, O_CLOEXEC) != 0) return run;
  UniqueFd outRead(o[0]), outWrite(o[1]);
  if (!fillRequestPipe(inWrite.get(), request)) return run;
  inWrite.reset();

  pid_t pid = SpawnSetup(inRead.get(), outWrite.get()).spawn(path);
  inRead.reset();
  outWrite.reset();
  if (pid < 0) return run;
  run.started = true;
  UniqueFd exitFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by design

  bool reading = true, ended = false;
  for (;;) {
    ended = ended || hasEnded(pid);
    if (ended && !reading) break;
    int wait = msLeft(deadline);
    if (wait == 0) {
      run.timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (reading) fds[n++] = {outRead.get(), POLLIN, 0};
    if (!ended && exitFd.valid()) fds[n++] = {exitFd.get(), POLLIN, 0};
    if (!ended && !exitFd.valid()) wait = std::min(wait, kExitPollMs);
    const nfds_t stopAt = n;
    if (stopFd >= 0) fds[n++] = {stopFd, POLLIN, 0};
    if (poll(fds, n, wait) < 0 && errno != EINTR) {
      run.timedOut = true;  // cannot wait any longer: treat as the deadline
      break;
    }
    if (stopFd >= 0 && fds[stopAt].revents != 0) {
      run.timedOut = true;  // the service stops: the helper's answer is not waited for
      break;
    }
    if (reading && fds[0].revents != 0 && !readSome(outRead.get(), out)) {
      reading = false;
      outRead.reset();  // the rest of the output is not read
    }
  }
  killpg(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run.timedOut && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace kv
