#include "src/http_server.hpp"

#include <utility>  // before Asio, for g++ 12

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "base/wipe.hpp"
#include "platform/unix_socket.hpp"
#include "src/request_target.hpp"

namespace kv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// The connection's read buffer: a request body in it may carry a password, a passphrase, a key
// or a token, so every block it lets go of is zeroed first.
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

constexpr size_t kReadChunkBytes = 4096;
constexpr size_t kBodyReadBytes = 64 * 1024;  // a large body is read this much at a time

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

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

enum class HeadRead { ok, tooLarge, malformed, cut };

// Feeds the request head to the parser: the request line, the header lines and the blank line
// after them, `limit` bytes at most counted from the first byte of the request line. Reads more
// only while the head has not ended within the bytes at hand.
HeadRead readHead(DeadlineSocket& stream, ReadBuffer& buf, http::request_parser<http::buffer_body>& parser,
                  size_t limit) {
  size_t used = 0;  // head bytes the parser has taken
  for (;;) {
    if (buf.size() > 0) {
      const size_t room = limit - used;
      const size_t offered = std::min(buf.size(), room);
      beast::error_code ec;
      size_t n = parser.put(asio::buffer(buf.data().data(), offered), ec);
      buf.consume(n);
      used += n;
      if (!ec && parser.is_header_done()) return HeadRead::ok;
      if (ec && ec != http::error::need_more) return HeadRead::malformed;
      if (offered == room) return HeadRead::tooLarge;  // the head goes on past the limit
    }
    beast::error_code ec;
    size_t got = stream.read_some(buf.prepare(kReadChunkBytes), ec);
    if (ec) return ec == asio::error::eof && parser.got_some() ? HeadRead::malformed : HeadRead::cut;
    buf.commit(got);
  }
}

// A connection per thread needs a descriptor each, and one being closed still holds its own for
// a moment: make room for the connection cap beside the descriptors of the rest of the service.
// Returns the cap that fits under the limit: a reserve of it (a quarter, at least 64 and at most
// half) stays for data files, SSH connections, helper pipes and connections being closed, so that
// at the cap an idle connection makes room before a save finds no descriptor.
size_t fittingConnectionCap(size_t connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return connections;
  rlim_t want = static_cast<rlim_t>(connections) * 4;
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY) return connections;
  const size_t limit = static_cast<size_t>(lim.rlim_cur);
  const size_t reserve = std::min(limit / 2, std::max<size_t>(64, limit / 4));
  return std::max<size_t>(1, std::min(connections, limit - reserve));
}

// Zeros the bytes of the requests served so far that the buffer still holds; bytes not parsed yet
// (a pipelined request) stay.
void wipeSpent(ReadBuffer& buf) {
  if (buf.size() == 0) {
    buf.clear();
    auto room = buf.prepare(buf.capacity());
    wipeBytes(room.data(), room.size());
    return;
  }
  ReadBuffer rest;
  rest.commit(asio::buffer_copy(rest.prepare(buf.size()), buf.data()));
  buf = std::move(rest);  // the old storage is zeroed as it is freed
}

// Appends to a body whose earlier bytes must not stay behind in freed memory: when the text
// outgrows its block, the old block is zeroed as it goes.
void appendWiping(std::string& body, std::string_view more) {
  if (body.size() + more.size() > body.capacity()) {
    std::string grown;
    grown.reserve(std::max(body.size() + more.size(), 2 * body.capacity()));
    grown.append(body);
    wipeCapacity(body);
    body = std::move(grown);
  }
  body.append(more);
}

[[noreturn]] void handlerFault(const char* what) {
  std::fprintf(stderr, "Kestrelvane runtime: fatal fault while serving a request: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

HttpServer::HttpServer(Handler handler, HttpServerSettings settings)
    : handler_(std::move(handler)), settings_(settings), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
  Shutdown();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, c] : conns_) closeLocked(c);
  }
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return conns_.empty(); });
  lk.unlock();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Err HttpServer::Serve(int listenFd) {
  const long self = static_cast<long>(getuid());
  const size_t cap = fittingConnectionCap(settings_.maxConnections);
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
        // Out of descriptors: an idle connection gives one back as soon as its thread ends.
        bool closed;
        {
          std::lock_guard<std::mutex> lk(mu_);
          closed = closeLongestIdle();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(closed ? 1 : 10));
        continue;
      }
      return sysError("accept", errno);
    }
    if (peerUID(fd) != self) {
      ::close(fd);
      continue;
    }
    const auto accepted = Clock::now();
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // At the cap the connection idle the longest makes room; with none idle the new one goes.
      if (open_ >= cap && !closeLongestIdle()) {
        ::close(fd);
        continue;
      }
      id = nextId_++;
      // Until its first byte arrives a new connection counts as idle too, so that a burst of
      // silent connections cannot keep out a client that comes after it.
      conns_[id] = {fd, true, accepted, false};
      ++open_;
    }
    try {
      std::thread([this, fd, id, accepted] {
        try {
          serveConnection(fd, id, accepted);
        } catch (const std::exception& e) {
          handlerFault(e.what());
        } catch (...) {
          handlerFault("an exception that is not a std::exception");
        }
        endConnection(fd, id);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it (a resource limit): the connection is closed unserved.
      endConnection(fd, id);
    }
  }
}

void HttpServer::Shutdown() {
  if (shuttingDown_.exchange(true)) return;
  uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, c] : conns_)
    if (c.idle) closeLocked(c);
}

bool HttpServer::WaitForConnections(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return conns_.empty(); });
}

HttpServer::ConnectionCounts HttpServer::Connections() {
  std::lock_guard<std::mutex> lk(mu_);
  ConnectionCounts n;
  n.open = open_;
  for (auto& [id, c] : conns_)
    if (c.idle && !c.closed) ++n.idle;
  return n;
}

void HttpServer::closeLocked(ConnState& c) {
  if (c.closed) return;
  c.closed = true;
  --open_;
  ::shutdown(c.fd, SHUT_RDWR);
}

bool HttpServer::closeLongestIdle() {
  ConnState* oldest = nullptr;
  for (auto& [id, c] : conns_)
    if (c.idle && !c.closed && (!oldest || c.idleSince < oldest->idleSince)) oldest = &c;
  if (!oldest) return false;
  closeLocked(*oldest);
  return true;
}

bool HttpServer::markIdle(uint64_t id, Clock::time_point since) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& c = conns_.at(id);
  c.idle = true;
  c.idleSince = since;
  if (shuttingDown_) closeLocked(c);
  return !c.closed;
}

bool HttpServer::markBusy(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& c = conns_.at(id);
  c.idle = false;
  return !c.closed;
}

// The descriptor is closed only after the connection left conns_: until then its number may be
// shut down by another thread, and must not be reused.
void HttpServer::endConnection(int fd, uint64_t id) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(id);
    if (!it->second.closed) --open_;
    conns_.erase(it);
    cv_.notify_all();
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void HttpServer::serveConnection(int fd, uint64_t id, Clock::time_point accepted) {
  DeadlineSocket stream(fd);
  beast::error_code ec;
  ReadBuffer buf;
  Clock::time_point answered;  // when the last reply began: the client may send again from then on

  for (bool first = true;; first = false) {
    if (buf.size() == 0) {
      // Idle until the request's first bytes: the first request within the header time of the
      // connection, a later one within the idle limit.
      if (!first && !markIdle(id, answered)) break;
      stream.expires_at(first ? accepted + std::min(settings_.readHeaderTimeout, settings_.readTimeout)
                              : Clock::now() + settings_.idleTimeout);
      beast::error_code rec;
      size_t got = stream.read_some(buf.prepare(kReadChunkBytes), rec);
      if (!markBusy(id) || rec) break;  // closed meanwhile: the request is not served
      buf.commit(got);
    } else if (shuttingDown_) {
      break;  // a pipelined request after the shutdown began
    }
    const auto start = first ? accepted : Clock::now();
    // The bytes of the request (a body may carry a password, a passphrase, a key or a token) go
    // from the read buffer and the chunk buffer only zeroed; the handler decides about the body's
    // own copy and its reply.
    struct WipeSpent {
      ReadBuffer& buf;
      ~WipeSpent() { wipeSpent(buf); }
    } wipeRequestBytes{buf};

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // counted by readHead
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());    // bounded by the reader below
    stream.expires_at(start + std::min(settings_.readHeaderTimeout, settings_.readTimeout));
    switch (readHead(stream, buf, parser, settings_.maxHeaderBytes)) {
      case HeadRead::ok: break;
      case HeadRead::tooLarge: writeRaw(fd, kHeadTooLarge); return;
      case HeadRead::malformed: writeRaw(fd, kBadRequest); return;
      case HeadRead::cut: return;
    }
    auto& req = parser.get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      writeRaw(fd, "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
      return;
    }

    HttpRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    if (!requestPath(head.target)) {
      writeRaw(fd, kBadRequest);
      return;
    }
    if (auto it = req.find("X-Pelkin-Actor"); it != req.end()) head.actor = std::string(it->value());
    if (auto it = req.find("X-Pelkin-Client"); it != req.end()) head.client = std::string(it->value());
    const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");

    bool bodyFailed = false;
    BodyReader readBody = [&](size_t limit) {
      BodyRead r;
      if (parser.is_done()) return r;
      if (expectContinue) writeRaw(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      stream.expires_at(start + settings_.readTimeout);
      size_t chunkBytes = kBodyReadBytes;
      if (const auto length = parser.content_length()) {
        if (*length > kReadChunkBytes) buf.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyReadBytes)));
        // The whole body in one block: no growth leaves a copy of its start behind.
        r.bytes.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, limit)));
        chunkBytes = static_cast<size_t>(std::clamp<std::uint64_t>(*length, 1, kBodyReadBytes));
      }
      // Not filled beforehand; the bytes the parser wrote into it are zeroed before it goes.
      struct Chunk {
        std::unique_ptr<char[]> bytes;
        size_t size, used = 0;
        ~Chunk() { wipeBytes(bytes.get(), used); }
      } chunk{std::make_unique_for_overwrite<char[]>(chunkBytes), chunkBytes};
      while (!parser.is_done()) {
        parser.get().body().data = chunk.bytes.get();
        parser.get().body().size = chunk.size;
        beast::error_code rec;
        http::read(stream, buf, parser, rec);
        size_t got = chunk.size - parser.get().body().size;
        chunk.used = std::max(chunk.used, got);
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          r.failed = bodyFailed = true;
          break;
        }
        if (r.bytes.size() + got > limit) {
          appendWiping(r.bytes, {chunk.bytes.get(), limit - r.bytes.size()});
          r.exceeded = true;
          break;
        }
        appendWiping(r.bytes, {chunk.bytes.get(), got});
      }
      return r;
    };

    HttpReply reply = handler_(head, readBody);
    if (bodyFailed) return;  // cut off by a limit: no reply

    const bool keep = req.keep_alive() && parser.is_done() && !shuttingDown_;
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.contentType);
    if (reply.noStore) res.set(http::field::cache_control, "no-store");
    if (reply.status == 404) res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(reply.body);
    res.keep_alive(keep);
    res.prepare_payload();
    stream.expires_never();
    answered = Clock::now();
    http::write(stream, res, ec);
    if (reply.secret) wipeCapacity(res.body());
    // Runs even when the write failed: an accepted shutdown must still take effect.
    if (reply.afterFlush) reply.afterFlush();
    if (ec || !keep) return;
  }
}

}  // namespace kv
