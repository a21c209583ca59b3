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
  size_t maxHeaderBytes = 8192;
  size_t maxConnections = 1024;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestHead&, const BodyReader&)>;

  HttpServer(Handler handler, HttpServerSettings settings = {});
  ~HttpServer();

  // Accepts connections on `listenFd` until Shutdown begins. Peers that are not our own uid are
  // closed at once. Returns none after a shutdown, or the accept error.
  Err Serve(int listenFd);
  // Graceful shutdown: no new connections, idle ones closed, requests in progress may finish.
  void Shutdown();
  // Waits until every connection has ended, at most `limit`; true when all ended.
  bool WaitForConnections(std::chrono::milliseconds limit);

 private:
  struct Conn;
  void serveConnection(int fd, uint64_t id);
  void setIdle(uint64_t id, bool idle);

  Handler handler_;
  HttpServerSettings settings_;
  std::atomic<bool> shuttingDown_{false};
  int wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  struct ConnState {
    int fd;
    bool idle;
  };
  std::map<uint64_t, ConnState> conns_;
  uint64_t nextId_ = 1;
};

}  // namespace kv
