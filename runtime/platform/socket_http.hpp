// The one HTTP/1.1 client of the runtime socket: one request written on a connected socket and its
// response read back, framed by Content-Length, within a head and a body limit, everything bounded
// by one deadline. Dialling is the caller's (DialEndpoint or DialPrivateSocket: the socket is proved
// the user's before a byte is written); so is the connection policy: the desktop sends one request
// per fresh connection, the MCP server and the benchmarks keep connections (HttpConnectionPool).
// Failures come back as kinds with their details, which each caller words its own way; the
// default texts of a malformed head are the ones that reach the desktop's user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

struct HttpRequest {
  std::string_view method{};  // "GET", "POST"
  std::string_view target{};  // "/health", "/rpc"
  std::string_view fields{};  // header lines written before Content-Length, each ending in CR LF
  std::string_view body{};    // always framed by a Content-Length, 0 included
  bool close = false;       // "Connection: close" after Content-Length
};

struct HttpLimits {
  size_t maxHeadBytes = 32 * 1024;           // status line and fields through the blank line
  uint64_t maxBodyBytes = 16 * 1024 * 1024;  // the declared Content-Length, or the bytes up to the end
  // Without a Content-Length the body is what comes before the end of the stream (HTTP/1.1's
  // rule for responses); when false such a response is refused (kNoLength).
  bool bodyUntilClose = false;
};

// Where the exchange was when it failed.
enum class HttpPhase { kWrite, kHead, kBody };

enum class HttpFailure {
  kNone,
  kTimeout,       // the deadline passed
  kSystem,        // a system error on the socket (`errnum`)
  kEnd,           // the stream ended early (a read of 0 bytes, or a write the socket took none of)
  kHeadTooLarge,  // no blank line within maxHeadBytes
  kBadHead,       // the status line or a field broke a rule; `detail` says which
  kNoLength,      // no Content-Length (and bodyUntilClose not set)
  kBodyTooLarge,  // more than maxBodyBytes declared or sent
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::kNone;
  HttpPhase phase = HttpPhase::kWrite;
  int errnum = 0;
  std::string detail;  // kBadHead: "Invalid HTTP status line", "Invalid Content-Length", …
  unsigned status = 0;
  std::string body;
  bool keepAlive = false;  // the response leaves the connection fit for another request

  bool ok() const { return failure == HttpFailure::kNone; }
};

// Bytes read from a socket ahead of parsing. A client that makes many exchanges keeps one to save
// the allocation; its used part is wiped after every exchange (requests and replies may carry
// secrets).
class HttpReadBuffer {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;  // one read while looking for the head's end

  HttpReadBuffer() = default;
  ~HttpReadBuffer() { wipe(); }
  HttpReadBuffer(const HttpReadBuffer&) = delete;
  HttpReadBuffer& operator=(const HttpReadBuffer&) = delete;
  HttpReadBuffer(HttpReadBuffer&& o) noexcept
      : data_(std::move(o.data_)), capacity_(std::exchange(o.capacity_, 0)), used_(std::exchange(o.used_, 0)) {}
  HttpReadBuffer& operator=(HttpReadBuffer&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      capacity_ = std::exchange(o.capacity_, 0);
      used_ = std::exchange(o.used_, 0);
    }
    return *this;
  }
  // Overwrites the bytes read so far and empties the buffer (its allocation stays).
  void wipe();

 private:
  friend struct HttpExchanger;

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

// Writes the request and reads its response on `fd`, a connected stream socket (blocking or not:
// every transfer is tried without waiting and waits by poll until the deadline). A read right after
// the request was written waits first, since the reply is rarely there yet. Bytes after the body are
// not read as part of anything: the connection is then not fit for another request.
HttpResponse exchangeHTTP(int fd, const HttpRequest& request, const HttpLimits& limits,
                          std::chrono::steady_clock::time_point deadline, HttpReadBuffer* buffer = nullptr);

// Digits only, one leading "+" allowed, not empty, within 64 bits (Content-Length, versions).
std::optional<uint64_t> parseUnsignedDecimal(std::string_view s);

}  // namespace kv
