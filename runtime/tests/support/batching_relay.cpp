/*
 * Relays one TCP connection on a thread of its own, passing the client's bytes on at once and
 * holding the server's until a pause. The constructor binds and starts the thread, run() owns both
 * connections until either side ends, and the destructor wakes and joins it. An eventfd carries
 * the stop request into the thread's polls.
 */
#include "support/batching_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kvtest {

namespace {

int connectTo(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a numeric IPv4 address, so a name such as "localhost" gives -1.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BatchingRelay::BatchingRelay(const std::string& host, int port, std::chrono::milliseconds quiet)
    : host_(host), targetPort_(port), quiet_(quiet) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so the kernel picks a free one, and getsockname reads it back into
  // `a`.
  if (listenFd_ < 0 || stopFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 1) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = std::string("relay: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

BatchingRelay::~BatchingRelay() {
  // The thread must be joined before the descriptors are closed, since it may be polling them. The
  // eventfd is not read by run(), so it stays readable for whichever poll comes next.
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

// One client: its bytes go to the server at once; the server's wait for a pause of `quiet_`.
void BatchingRelay::run() {
  pollfd first[] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  if (poll(first, 2, -1) <= 0 || first[1].revents) return;
  int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  int server = connectTo(host_, targetPort_);
  if (server < 0) {
    close(client);
    return;
  }
  // With Nagle's algorithm off, small writes are not delayed further, which leaves `quiet_` as the
  // intended wait.
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  using Clock = std::chrono::steady_clock;
  std::string held;
  Clock::time_point flushAt;  // a pause of `quiet_` after the server's last bytes
  char buf[65536];
  for (;;) {
    int timeout = -1;
    // With nothing held, poll waits without limit. The cast drops fractions, so 1 ms is added to
    // wake after flushAt and not just before it: 3.4 ms left becomes a timeout of 4.
    if (!held.empty())
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(flushAt - Clock::now()).count() + 1));
    pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && fds[2].revents)) break;
    if (n > 0 && fds[0].revents) {
      ssize_t got = recv(client, buf, sizeof buf, 0);
      if (got <= 0 || !writeAll(server, std::string(buf, static_cast<size_t>(got)))) break;
    }
    if (n > 0 && fds[1].revents) {
      ssize_t got = recv(server, buf, sizeof buf, 0);
      if (got <= 0) {
        // The server's end counts as a pause, so the last burst still reaches the client before
        // the close.
        writeAll(client, held);
        break;
      }
      held.append(buf, static_cast<size_t>(got));
      // Each arrival moves the deadline. With a quiet time of 50 ms, bytes at 0 and 30 ms go out
      // together at about 80 ms.
      flushAt = Clock::now() + quiet_;
    }
    if (!held.empty() && Clock::now() >= flushAt) {  // the server paused: all it sent goes out at once
      if (!writeAll(client, held)) break;
      held.clear();
    }
  }
  close(client);
  close(server);
}

}  // namespace kvtest
