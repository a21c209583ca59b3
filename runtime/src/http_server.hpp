// HTTP/1.1 over the accepted Unix-socket connections: one thread per connection, requests on a
// connection served in order, handlers allowed to block.
#pragma once

#include "base/errors.hpp"
#include "src/protocol.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kv {

struct HttpServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds idleTimeout{30000};
  // The request head: request line, header lines and the blank line that ends them.
  size_t maxHeaderBytes = 8192;
  // Open connections. At the cap a new one takes the place of the one idle the longest. Under a
  // low descriptor limit the cap is lowered to leave a reserve for the rest of the service.
  size_t maxConnections = 1024;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestHead&, const BodyReader&)>;

  HttpServer(Handler handler, HttpServerSettings settings = {});
  ~HttpServer();

  // Accepts connections on `listenFd` until Shutdown begins. Peers that are not our own uid are
  // closed at once. Returns none after a shutdown, or the accept error. A handler that throws is a
  // bug: the process ends with the exception's text on standard error.
  Err Serve(int listenFd);
  // Graceful shutdown: no new connections, idle ones closed, requests in progress may finish.
  void Shutdown();
  // Waits until every connection has ended, at most `limit`; true when all ended.
  bool WaitForConnections(std::chrono::milliseconds limit);

  struct ConnectionCounts {
    size_t open = 0;  // what the cap counts
    size_t idle = 0;  // of those, waiting for a request's first byte
  };
  ConnectionCounts Connections();

 private:
  using Clock = std::chrono::steady_clock;
  struct ConnState {
    int fd;
    bool idle;                   // waiting for the first byte of a request
    Clock::time_point idleSince;
    bool closed;                 // its socket was shut down by us (evicted, or the shutdown)
  };

  void serveConnection(int fd, uint64_t id, Clock::time_point accepted);
  void endConnection(int fd, uint64_t id);
  // Between requests, idle since the last reply began; false when the server is shutting down.
  bool markIdle(uint64_t id, Clock::time_point since);
  // A request's first bytes arrived; false when the connection was closed meanwhile.
  bool markBusy(uint64_t id);
  // Shuts down the socket of the connection idle the longest; false when none is idle. Holds mu_.
  bool closeLongestIdle();
  void closeLocked(ConnState& c);

  Handler handler_;
  HttpServerSettings settings_;
  std::atomic<bool> shuttingDown_{false};
  int wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, ConnState> conns_;
  size_t open_ = 0;  // connections in conns_ not yet closed by us: what the cap counts
  uint64_t nextId_ = 1;
};

}  // namespace kv
