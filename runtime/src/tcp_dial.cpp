#include "src/tcp_dial.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

// getaddrinfo has no time limit of its own, so a host name is looked up on a thread of its own
// that we stop waiting for at the deadline; it cleans up after itself.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = EAI_AGAIN;
  AddrList result;
};

Result<std::shared_ptr<Lookup>> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  in6_addr probe{};
  if (inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    lookup->rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &lookup->result.head);
    lookup->done = true;
  } else {
    try {
      std::thread([lookup, host, port, hints] {
        addrinfo* head = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &head);
        std::lock_guard<std::mutex> lk(lookup->mu);
        lookup->rc = rc;
        lookup->result.head = head;
        lookup->done = true;
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return Error::plain(fmt::format("lookup {}: {}", host, e.what()));
    }
    std::unique_lock<std::mutex> lk(lookup->mu);
    if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; }))
      return Error::plain(fmt::format("lookup {}: i/o timeout", host));
  }
  if (lookup->rc != 0) {
    const char* why = lookup->rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(lookup->rc);
    return Error::plain(fmt::format("lookup {}: {}", host, why));
  }
  return lookup;
}

Result<UniqueFd> connectOne(const addrinfo& a, Clock::time_point deadline) {
  UniqueFd fd(socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sysError("socket", errno);
  if (connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return sysError("connect", errno);
    pollfd p{fd.get(), POLLOUT, 0};
    for (;;) {
      int n = poll(&p, 1, msUntil(deadline));
      if (n > 0) break;
      if (n == 0) return Error::plain("i/o timeout");
      if (errno != EINTR) return sysError("poll", errno);
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return sysError("connect", errno);
    if (soErr != 0) return sysError("connect", soErr);
  }
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string dialAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<UniqueFd> dialTCP(const std::string& host, int64_t port, Clock::time_point deadline) {
  if (port < 0 || port > 65535) return Error::plain(fmt::format("dial tcp: invalid port {}", port));
  std::string address = dialAddress(host, static_cast<int>(port));
  auto fail = [&](const Error& e) { return Error::plain(fmt::format("dial tcp {}: {}", address, e.text())); };
  auto lookup = resolve(host, std::to_string(port), deadline);
  if (!lookup) return fail(lookup.error());
  Error last = Error::plain("no address");
  for (addrinfo* a = (*lookup)->result.head; a; a = a->ai_next) {
    if (Clock::now() >= deadline) return fail(Error::plain("i/o timeout"));
    auto fd = connectOne(*a, deadline);
    if (fd) return std::move(fd.value());
    last = fd.error();
  }
  return fail(last);
}

}  // namespace kv
