// The benchmarks' HTTP/1.1 client over a Unix socket: one keep-alive connection, a request out
// and its whole response in, repeated. Responses must be framed by Content-Length (what the runtime
// and nginx send); every send and receive is bounded by a timeout, so that a stalled server ends
// a run instead of hanging it. Header-only: each .cpp in bench/ is its own executable.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvbench {

inline constexpr auto kIOTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;

// A connected stream socket with send and receive timeouts, or -1.
inline int dialUnix(const std::string& path, std::chrono::seconds timeout = kIOTimeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct ResponseHead {
  int status = 0;
  size_t contentLength = 0;
  bool close = false;
};

// Parses a response head (status line and fields, without the blank line). Only Content-Length
// framing up to `maxBody` bytes is accepted: a chunked or unframed response is an error here.
inline std::optional<ResponseHead> parseResponseHead(std::string_view text, size_t maxBody) {
  ResponseHead h;
  size_t eol = text.find("\r\n");
  std::string_view status = text.substr(0, eol);
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status[8] != ' ') return std::nullopt;
  if (std::from_chars(status.data() + 9, status.data() + 12, h.status).ec != std::errc()) return std::nullopt;
  bool framed = false;
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon), value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "content-length")) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), h.contentLength);
      if (ec != std::errc() || end != value.data() + value.size() || h.contentLength > maxBody)
        return std::nullopt;
      framed = true;
    } else if (equalsIgnoreCase(name, "transfer-encoding")) {
      return std::nullopt;
    } else if (equalsIgnoreCase(name, "connection")) {
      h.close = equalsIgnoreCase(value, "close");
    }
  }
  if (!framed) return std::nullopt;
  return h;
}

// A whole POST request with a body; `fields` are extra header lines, each ending in "\r\n".
inline std::string postRequest(std::string_view target, std::string_view fields, std::string_view body) {
  std::string r;
  r.reserve(target.size() + fields.size() + body.size() + 96);
  r.append("POST ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n").append(fields);
  r.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
  r.append("\r\n\r\n").append(body);
  return r;
}

inline std::string getRequest(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// One keep-alive connection, dialled on first use and again after a failure or a close.
class HttpConnection {
 public:
  explicit HttpConnection(std::string socket, size_t maxBodyBytes = 1024 * 1024)
      : socket_(std::move(socket)), maxBody_(maxBodyBytes) {}
  ~HttpConnection() { disconnect(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends one whole request and reads its response; the body lands in `body`. False on any
  // failure and on a status other than 200.
  bool roundTrip(std::string_view request, std::string& body) {
    if (fd_ < 0 && (fd_ = dialUnix(socket_)) < 0) return false;
    if (!sendAll(request) || !readResponse(body)) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what arrives to the buffer; false on end of stream, error or timeout.
  bool fill() {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool readResponse(std::string& body) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeaderBytes || !fill()) return false;
    }
    auto head = parseResponseHead(std::string_view(buf_).substr(0, end), maxBody_);
    if (!head) return false;
    const size_t bodyAt = end + 4;
    while (buf_.size() < bodyAt + head->contentLength)
      if (!fill()) return false;
    body.assign(buf_, bodyAt, head->contentLength);
    buf_.erase(0, bodyAt + head->contentLength);
    if (head->status != 200) return false;
    if (head->close) disconnect();
    return true;
  }

  const std::string socket_;
  const size_t maxBody_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace kvbench
