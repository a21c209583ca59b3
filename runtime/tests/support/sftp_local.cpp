/*
 * Runs an SFTP server program as a local child and talks to it over two pipes, wrapped in an
 * FdStream that gives reads and writes a deadline. Both directions go through FdStream::wait(),
 * which polls the descriptor together with an eventfd; close() signals that eventfd, so a wait in
 * progress ends at once.
 */
#include "support/sftp_local.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

extern char** environ;

namespace kvtest {

namespace {

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

kv::Error timeoutError() { return kv::RPCError{std::string(kv::kTimeoutCode), "stream timed out", std::nullopt}; }

// Also true when waitpid fails for a reason other than EINTR, for example because there is no such
// child left to wait for.
bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// The same seed gives the same bytes on every run, since the standard fixes mt19937's output.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

FdStream::FdStream(kv::UniqueFd in, kv::UniqueFd out)
    : in_(std::move(in)), out_(std::move(out)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Non-blocking mode keeps the deadline in force: a blocking write larger than the pipe's free
  // room would hang past it.
  setNonBlocking(in_.get());
  if (out_.valid()) setNonBlocking(out_.get());
}

FdStream::FdStream(kv::UniqueFd socket) : FdStream(std::move(socket), kv::UniqueFd()) {}

kv::Err FdStream::wait(int fd, short events, kv::Deadline deadline) {
  for (;;) {
    // Rounded up so that 0.3 ms left polls for 1 ms instead of spinning on zero. A deadline
    // already past still polls once, so a ready descriptor succeeds.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    // A wait longer than 60 seconds is split: poll returns 0, time is left, and the loop goes
    // round again.
    int n = poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kv::sysError("poll", errno);
    // Checked before the descriptor, so closing wins over data that is ready. Nothing here drains
    // the eventfd, so later waits fail too.
    if (fds[1].revents != 0) return kv::Error::plain("stream closed");
    if (fds[0].revents != 0) return std::nullopt;
    if (left.count() <= 0) return timeoutError();
  }
}

kv::Result<size_t> FdStream::read(char* buf, size_t n, kv::Deadline deadline) {
  for (;;) {
    if (auto err = wait(in_.get(), POLLIN, deadline)) return *err;
    ssize_t got = ::read(in_.get(), buf, n);
    // Zero means the other end has closed; it is returned as a size, not as an error.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EAGAIN && errno != EINTR) return kv::sysError("read", errno);
  }
}

kv::Err FdStream::write(std::string_view data, kv::Deadline deadline) {
  // Without a separate output descriptor, one socket serves both directions.
  int fd = out_.valid() ? out_.get() : in_.get();
  while (!data.empty()) {
    if (auto err = wait(fd, POLLOUT, deadline)) return err;
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // send() works only on sockets but can suppress SIGPIPE; a pipe answers ENOTSOCK and gets a
    // plain write.
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd, data.data(), data.size());
    if (put >= 0) {
      // A write may take only part of the data; the rest goes round again under the same deadline.
      data.remove_prefix(static_cast<size_t>(put));
    } else if (errno != EAGAIN && errno != EINTR) {
      return kv::sysError("write", errno);
    }
  }
  return std::nullopt;
}

// Only wakes waiters; the descriptors stay open until the stream is destroyed, so a read in
// another thread does not lose its descriptor midway.
void FdStream::close() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
}

bool LocalSftpServer::available() { return access(kSftpServerPath, X_OK) == 0; }

LocalSftpServer::LocalSftpServer(const std::string& startDir, const std::vector<std::string>& extraArgs) {
  // A write to a server that has gone must fail with EPIPE, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  int toServer[2], fromServer[2];
  // Close-on-exec keeps the parent's pipe ends out of the server, which would otherwise hold its
  // own input open and never see its end. The dup2 copies made below do not carry the flag.
  if (pipe2(toServer, O_CLOEXEC) != 0) return;
  if (pipe2(fromServer, O_CLOEXEC) != 0) {
    ::close(toServer[0]);
    ::close(toServer[1]);
    return;
  }
  std::vector<std::string> argv = {kSftpServerPath, "-d", startDir};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toServer[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromServer[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kSftpServerPath, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toServer[0]);
  ::close(fromServer[1]);
  if (rc != 0) {
    ::close(toServer[1]);
    ::close(fromServer[0]);
    return;
  }
  // Reached only after a successful spawn; the earlier returns report nothing and leave pid_ and
  // stream_ unassigned.
  pid_ = pid;
  stream_ = std::make_shared<FdStream>(kv::UniqueFd(fromServer[0]), kv::UniqueFd(toServer[1]));
}

LocalSftpServer::~LocalSftpServer() {
  if (pid_ <= 0) return;
  // Asks first and kills after five seconds; waitExit also reaps the child, so no zombie remains.
  kill(pid_, SIGTERM);
  if (!waitExit(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    waitExit(pid_, std::chrono::seconds(5));
  }
}

}  // namespace kvtest
