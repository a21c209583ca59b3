#include "platform/socket_http_pool.hpp"

#include <poll.h>

namespace kv {

HttpConnectionPool::HttpConnectionPool(Dial dial, size_t maxIdle, Clock::duration idleLimit, bool probeIdle)
    : dial_(std::move(dial)), maxIdle_(maxIdle), idleLimit_(idleLimit), probeIdle_(probeIdle), spare_(std::in_place) {}

void HttpConnectionPool::closeIdle() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

// The most recently used idle connection that is still usable, or an invalid one.
UniqueFd HttpConnectionPool::takeIdle() {
  std::lock_guard lock(mu_);
  while (!idle_.empty()) {
    Idle c = std::move(idle_.back());
    idle_.pop_back();
    if (Clock::now() - c.since >= idleLimit_) continue;
    // Readable while idle means end of file (the server closed it), an error, or bytes nobody
    // asked for: in every case the connection is not written on again.
    pollfd p{c.fd.get(), POLLIN, 0};
    if (probeIdle_ && ::poll(&p, 1, 0) != 0) continue;
    return std::move(c.fd);
  }
  return UniqueFd();
}

void HttpConnectionPool::putIdle(UniqueFd fd) {
  std::lock_guard lock(mu_);
  idle_.push_back({std::move(fd), Clock::now()});
  while (idle_.size() > maxIdle_) idle_.pop_front();
}

HttpConnectionPool::Sent HttpConnectionPool::send(const HttpRequest& request, const HttpLimits& limits,
                                                  Clock::time_point deadline) {
  Sent out;
  UniqueFd fd = takeIdle();
  if (!fd.valid()) {
    DialResult d = dial_(deadline);
    if (!d) {
      out.refused = std::move(d);
      return out;
    }
    fd = std::move(d.value);
  }
  std::optional<HttpReadBuffer> buffer;
  {
    std::lock_guard lock(mu_);
    buffer.swap(spare_);
  }
  if (!buffer) buffer.emplace();
  out.response = exchangeHTTP(fd.get(), request, limits, deadline, &*buffer);
  {
    std::lock_guard lock(mu_);
    if (!spare_) spare_.swap(buffer);
  }
  if (out.response.ok() && out.response.keepAlive && maxIdle_ > 0) putIdle(std::move(fd));
  return out;
}

}  // namespace kv
