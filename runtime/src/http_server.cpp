#include "src/http_server.hpp"

#include <utility>  // before Asio, for g++ 12

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "platform/unix_socket.hpp"

namespace kv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// A connected socket with blocking reads and writes bounded by a deadline: the I/O is tried at
// once and only waits (poll) when the socket is not ready, so a busy connection costs one recv
// and one send per request.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}
  void expires_at(Clock::time_point t) { deadline_ = t; }
  void expires_after(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  void expires_never() { deadline_ = Clock::time_point::max(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[16];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = fill(buffers, iov);
    for (;;) {
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n > 0) { ec = {}; return static_cast<size_t>(n); }
      if (n == 0) { ec = asio::error::eof; return 0; }
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !wait(POLLIN, ec)) {
        if (!ec) ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) { beast::error_code ec; auto n = read_some(b, ec); if (ec) throw beast::system_error(ec); return n; }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[16];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = fill(buffers, iov);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) { ec = {}; return static_cast<size_t>(n); }
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !wait(POLLOUT, ec)) {
        if (!ec) ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) { beast::error_code ec; auto n = write_some(b, ec); if (ec) throw beast::system_error(ec); return n; }

 private:
  template <class Buffers>
  static size_t fill(const Buffers& buffers, iovec (&iov)[16]) {
    size_t k = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && k < 16; ++it) {
      auto b = *it;
      iov[k++] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
    return k;
  }
  // Waits for the socket until the deadline; false with ec set on timeout or failure.
  bool wait(short events, beast::error_code& ec) {
    for (;;) {
      int ms = -1;
      if (deadline_ != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) { ec = beast::error::timeout; return false; }
        ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc > 0) return true;
      if (rc == 0) { ec = beast::error::timeout; return false; }
      if (errno != EINTR) { ec = beast::error_code(errno, beast::system_category()); return false; }
    }
  }
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

void writeRaw(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, HttpServerSettings settings)
    : handler_(std::move(handler)), settings_(settings), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
  Shutdown();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, c] : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return conns_.empty(); });
  lk.unlock();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Err HttpServer::Serve(int listenFd) {
  const long self = static_cast<long>(getuid());
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (shuttingDown_) return std::nullopt;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return sysError("accept", errno);
    }
    if (peerUID(fd) != self) {
      ::close(fd);
      continue;
    }
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (conns_.size() >= settings_.maxConnections) {
        ::close(fd);
        continue;
      }
      id = nextId_++;
      conns_[id] = {fd, false};
    }
    std::thread([this, fd, id] {
      try {
        serveConnection(fd, id);
      } catch (...) {
        // A fault inside one connection ends that connection only.
      }
      std::lock_guard<std::mutex> lk(mu_);
      conns_.erase(id);
      cv_.notify_all();
    }).detach();
  }
}

void HttpServer::Shutdown() {
  if (shuttingDown_.exchange(true)) return;
  uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, c] : conns_)
    if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
}

bool HttpServer::WaitForConnections(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return conns_.empty(); });
}

void HttpServer::setIdle(uint64_t id, bool idle) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.idle = idle;
  if (idle && shuttingDown_) ::shutdown(it->second.fd, SHUT_RDWR);
}

void HttpServer::serveConnection(int fd, uint64_t id) {
  DeadlineSocket stream(fd);
  beast::error_code ec;
  beast::flat_buffer buf;
  bool first = true;

  for (;;) {
    if (!first) {
      // Between requests: idle until the next request's first bytes, at most the idle limit.
      setIdle(id, true);
      if (shuttingDown_) break;
      if (buf.size() == 0) {
        stream.expires_after(settings_.idleTimeout);
        beast::error_code rec;
        size_t got = stream.read_some(buf.prepare(4096), rec);
        if (rec) break;
        buf.commit(got);
      }
      setIdle(id, false);
    }
    first = false;
    const auto start = Clock::now();

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bounded by the reader below
    stream.expires_at(start + std::min(settings_.readHeaderTimeout, settings_.readTimeout));
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit)
        writeRaw(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
               ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        writeRaw(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Connection: close\r\n\r\n400 Bad Request");
      break;
    }
    auto& req = parser.get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      writeRaw(fd, "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
      break;
    }

    HttpRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    if (auto it = req.find("X-Pelkin-Actor"); it != req.end()) head.actor = std::string(it->value());
    if (auto it = req.find("X-Pelkin-Client"); it != req.end()) head.client = std::string(it->value());
    const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");

    bool bodyFailed = false;
    BodyReader readBody = [&](size_t limit) {
      BodyRead r;
      if (parser.is_done()) return r;
      if (expectContinue) writeRaw(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      stream.expires_at(start + settings_.readTimeout);
      std::vector<char> chunk(64 * 1024);
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::error_code rec;
        http::read(stream, buf, parser, rec);
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          r.failed = bodyFailed = true;
          break;
        }
        size_t got = chunk.size() - parser.get().body().size;
        if (r.bytes.size() + got > limit) {
          r.bytes.append(chunk.data(), limit - r.bytes.size());
          r.exceeded = true;
          break;
        }
        r.bytes.append(chunk.data(), got);
      }
      return r;
    };

    HttpReply reply = handler_(head, readBody);
    if (bodyFailed) break;  // cut off by a limit: no reply

    const bool keep = req.keep_alive() && parser.is_done() && !shuttingDown_;
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.contentType);
    if (reply.noStore) res.set(http::field::cache_control, "no-store");
    if (reply.status == 404) res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(reply.body);
    res.keep_alive(keep);
    res.prepare_payload();
    stream.expires_never();
    http::write(stream, res, ec);
    // Runs even when the write failed: an accepted shutdown must still take effect.
    if (reply.afterFlush) reply.afterFlush();
    if (ec) break;
    if (!keep) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace kv
