// The only file of the MCP server that knows Beast.
#include <utility>  // before Asio, for g++ 12

#include "cmd/kestrelvane-mcp/runtime_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>

namespace kv::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The connection under Beast's synchronous reads and writes. Each transfer is tried at once and
// waits only when the socket is not ready (a read right after a write waits first), by a poll
// bounded by the call's deadline; past it the operation fails with beast::error::timeout. No event
// loop or timer is set up per call.
class DeadlineSocket {
 public:
  DeadlineSocket(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      // Just after the request was written the reply is rarely there yet: wait before trying (a
      // socket that is ready already returns at once).
      if (wrote_) {
        wrote_ = false;
        if (!wait(POLLIN, ec)) return 0;
      }
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) ? (ec = systemError(errno), true) : !wait(POLLIN, ec)) return 0;
      }
    }
    return 0;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec parts[16];
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      parts[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        wrote_ = true;
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) ? (ec = systemError(errno), true) : !wait(POLLOUT, ec)) return 0;
    }
  }

  // The stream concepts also ask for the throwing forms; this client calls only the ones above.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  static beast::error_code systemError(int e) { return beast::error_code(e, beast::system_category()); }

  // Until the socket is ready for `events` or the deadline has passed.
  bool wait(short events, beast::error_code& ec) {
    for (;;) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        ec = beast::error::timeout;
        return false;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec = systemError(errno);
        return false;
      }
      if (r > 0) return true;  // ready, or in error: the next transfer tells which
    }
  }

  int fd_;
  Clock::time_point deadline_;
  bool wrote_ = false;  // the last transfer was a write
};

}  // namespace

std::string dialFailureText(const DialResult& r) {
  switch (r.failed) {
    case DialCheck::kNotPrivate: return "runtime pipe owner is not the current user";
    case DialCheck::kOtherUserAccess: return "runtime pipe has an unexpected access list";
    case DialCheck::kPeerUID: return "runtime pipe process is not owned by the current user";
    default: return r.error ? r.error->text() : std::string();
  }
}

struct RuntimeClient::Impl {
  struct Idle {
    UniqueFd fd;
    Clock::time_point since;
  };

  std::string endpoint, clientID;
  std::mutex mu;  // guards idle
  std::deque<Idle> idle;
  beast::flat_buffer buffer;  // the posting thread's read buffer, kept between calls

  // The most recently used idle connection that is still usable, or an invalid one.
  UniqueFd takeIdle() {
    std::lock_guard<std::mutex> lock(mu);
    while (!idle.empty()) {
      Idle c = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - c.since >= kIdleConnectionLimit) continue;
      // Readable while idle means end of file (the runtime closed it), an error, or bytes
      // nobody asked for: in every case the connection is not written on again.
      pollfd p{c.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      return std::move(c.fd);
    }
    return UniqueFd();
  }

  void putIdle(UniqueFd fd) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back({std::move(fd), Clock::now()});
    while (idle.size() > kMaxIdleConnections) idle.pop_front();
  }
};

RuntimeClient::RuntimeClient(std::string endpoint, std::string clientID) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = std::move(endpoint);
  impl_->clientID = std::move(clientID);
  impl_->buffer.reserve(64 * 1024);  // most replies in one read
}

RuntimeClient::~RuntimeClient() = default;

void RuntimeClient::closeIdle() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->idle.clear();
}

Exchange RuntimeClient::post(std::string_view body, Clock::time_point deadline) {
  Exchange out;
  auto fail = [&](Exchange::Failure f, std::string reason) {
    out.failure = f;
    out.reason = std::move(reason);
    return out;
  };
  UniqueFd fd = impl_->takeIdle();
  if (!fd.valid()) {
    DialResult d = DialEndpoint(impl_->endpoint, deadline, kBusySocketRetry);
    if (!d)
      return fail(d.failed == DialCheck::kTimeout ? Exchange::Failure::Timeout : Exchange::Failure::Unavailable,
                  dialFailureText(d));
    fd = std::move(d.value);
  }
  DeadlineSocket stream(fd.get(), deadline);

  http::request<http::string_body> req{http::verb::post, "/rpc", 11};
  req.set(http::field::host, "kestrelvane-runtime");
  req.set(http::field::content_type, "application/json");
  req.set("X-Pelkin-Actor", "mcp");
  req.set("X-Pelkin-Client", impl_->clientID);
  req.body() = std::string(body);
  req.prepare_payload();

  beast::flat_buffer& buffer = impl_->buffer;
  buffer.consume(buffer.size());
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  beast::error_code result;
  bool tooLarge = false;
  http::write(stream, req, result);
  // The head first: a declared length over the limit is refused before any of the body is read.
  if (!result) http::read_header(stream, buffer, parser, result);
  if (!result && parser.content_length() && *parser.content_length() > kMaxReplyBytes) tooLarge = true;
  else if (!result) http::read(stream, buffer, parser, result);

  if (result == beast::error::timeout) return fail(Exchange::Failure::Timeout, "deadline passed");
  if (tooLarge || result == http::error::body_limit) return fail(Exchange::Failure::TooLarge, "reply over the limit");
  if (result) return fail(Exchange::Failure::Unavailable, result.message());
  auto& res = parser.get();
  if (res.body().size() > kMaxReplyBytes) return fail(Exchange::Failure::TooLarge, "reply over the limit");
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  if (parser.keep_alive()) impl_->putIdle(std::move(fd));
  return out;
}

}  // namespace kv::mcp
