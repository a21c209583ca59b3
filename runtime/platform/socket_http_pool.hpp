// Kept-alive connections for exchangeHTTP: each new connection is dialled by the caller's dial
// (which proves the socket the user's before a byte is written); at most `maxIdle` idle ones are
// kept, each for at most `idleLimit`, and with `probeIdle` an idle one that has become readable (end
// of file, an error, or bytes nobody asked for) is dropped before anything is written on it (the
// MCP server's policy; the benchmarks skip that poll and count a failed exchange instead). A send is
// at most one request: nothing is ever resent.
#pragma once

#include "platform/socket_http.hpp"
#include "platform/unix_socket.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kv {

class HttpConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Dial = std::function<DialResult(Clock::time_point deadline)>;

  HttpConnectionPool(Dial dial, size_t maxIdle, Clock::duration idleLimit, bool probeIdle = true);
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  struct Sent {
    std::optional<DialResult> refused;  // the dial failed: nothing was written
    HttpResponse response;
  };
  // One request on an idle connection or a new one; the deadline covers dialling, sending and the
  // whole reply. A connection whose response leaves it fit for another request goes back idle.
  Sent send(const HttpRequest& request, const HttpLimits& limits, Clock::time_point deadline);
  // Closes the idle connections (safe from another thread).
  void closeIdle();

 private:
  struct Idle {
    UniqueFd fd;
    Clock::time_point since;
  };
  UniqueFd takeIdle();
  void putIdle(UniqueFd fd);

  const Dial dial_;
  const size_t maxIdle_;
  const Clock::duration idleLimit_;
  const bool probeIdle_;
  std::mutex mu_;  // guards idle_ and spare_
  std::deque<Idle> idle_;
  std::optional<HttpReadBuffer> spare_;  // the read buffer between sends
};

}  // namespace kv
