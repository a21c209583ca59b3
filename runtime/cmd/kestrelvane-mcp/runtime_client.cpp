// The only file of the MCP server that knows Beast.
#include <utility>  // before Asio, for g++ 12

#include "cmd/kestrelvane-mcp/runtime_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <deque>
#include <mutex>

namespace kv::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<asio::local::stream_protocol>;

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
    std::unique_ptr<Stream> stream;
    Clock::time_point since;
  };

  std::string endpoint, clientID;
  asio::io_context ioc;  // used by the posting thread alone
  std::mutex mu;         // guards idle
  std::deque<Idle> idle;
  beast::flat_buffer buffer;  // the posting thread's read buffer, kept between calls

  // The most recently used idle connection that is still usable, or null.
  std::unique_ptr<Stream> takeIdle() {
    std::lock_guard<std::mutex> lock(mu);
    while (!idle.empty()) {
      Idle c = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - c.since >= kIdleConnectionLimit) continue;
      // Readable while idle means end of file (the runtime closed it), an error, or bytes
      // nobody asked for: in every case the connection is not written on again.
      pollfd p{c.stream->socket().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      return std::move(c.stream);
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Stream> s) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back({std::move(s), Clock::now()});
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
  std::unique_ptr<Stream> stream = impl_->takeIdle();
  if (!stream) {
    DialResult d = DialEndpoint(impl_->endpoint, deadline, kBusySocketRetry);
    if (!d)
      return fail(d.failed == DialCheck::kTimeout ? Exchange::Failure::Timeout : Exchange::Failure::Unavailable,
                  dialFailureText(d));
    asio::local::stream_protocol::socket socket(impl_->ioc);
    beast::error_code ec;
    socket.assign(asio::local::stream_protocol(), d.value.release(), ec);
    if (ec) return fail(Exchange::Failure::Unavailable, ec.message());
    stream = std::make_unique<Stream>(std::move(socket));
  }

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
  stream->expires_at(deadline);
  http::async_write(*stream, req, [&](beast::error_code ec, size_t) {
    if (ec) {
      result = ec;
      return;
    }
    // The head first: a declared length over the limit is refused before any of the body is read.
    http::async_read_header(*stream, buffer, parser, [&](beast::error_code hec, size_t) {
      if (hec) {
        result = hec;
        return;
      }
      if (parser.content_length() && *parser.content_length() > kMaxReplyBytes) {
        tooLarge = true;
        return;
      }
      http::async_read(*stream, buffer, parser, [&](beast::error_code rec, size_t) { result = rec; });
    });
  });
  impl_->ioc.restart();
  impl_->ioc.run();

  if (result == beast::error::timeout) return fail(Exchange::Failure::Timeout, "deadline passed");
  if (tooLarge || result == http::error::body_limit) return fail(Exchange::Failure::TooLarge, "reply over the limit");
  if (result) return fail(Exchange::Failure::Unavailable, result.message());
  auto& res = parser.get();
  if (res.body().size() > kMaxReplyBytes) return fail(Exchange::Failure::TooLarge, "reply over the limit");
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  if (parser.keep_alive()) {
    stream->expires_never();
    impl_->putIdle(std::move(stream));
  }
  return out;
}

}  // namespace kv::mcp
