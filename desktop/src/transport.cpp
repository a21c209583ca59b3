#include "desktop/src/transport.hpp"

#include "platform/identity.hpp"
#include "platform/unix_socket.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "base/wipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

constexpr const char* kDeadlineText = "IPC request deadline exceeded";

template <class T>
PipeResult<T> pipeFailed(PipeErrorClass cls, std::string text) {
  return checkFailed<T>(cls, Error::plain(std::move(text)));
}

template <class T>
PipeResult<T> systemFailed(int errnum) {
  PipeErrorClass cls = PipeErrorClass::kSystem;
  if (errnum == ENOENT) cls = PipeErrorClass::kNotFound;
  if (errnum == EACCES || errnum == EPERM) cls = PipeErrorClass::kAccessDenied;
  if (errnum == ETIMEDOUT) cls = PipeErrorClass::kTimedOut;
  return pipeFailed<T>(cls, osErrorText(errnum));
}

// The path's names, with a mark for a leading "/"; empty names (doubled or trailing "/") dropped.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return {!path.empty() && path[0] == '/', out};
}

PipeResult<PipeConnection> connectUntil(const std::string& pipe, Clock::time_point deadline) {
  auto expected = check_runtime_pipe_path(pipe);
  if (!expected) return checkFailed<PipeConnection>(expected.failed, *expected.error);
  if (Clock::now() >= deadline) return pipeFailed<PipeConnection>(PipeErrorClass::kTimedOut, kDeadlineText);

  DialResult dial = DialEndpoint(expected.value, deadline);
  if (!dial) {
    using C = PipeErrorClass;
    constexpr const char* kNotPrivateText = "Runtime pipe is not private to this user";
    bool folder = dial.inFolder && (dial.failed == DialCheck::kNotPrivate || dial.failed == DialCheck::kOtherUserAccess);
    if (folder) return pipeFailed<PipeConnection>(C::kFolderNotPrivate, kNotPrivateText);
    switch (dial.failed) {
      case DialCheck::kNoSocket: return pipeFailed<PipeConnection>(C::kNotFound, "Runtime pipe not found");
      case DialCheck::kNotPrivate: return pipeFailed<PipeConnection>(C::kAccessDenied, kNotPrivateText);
      case DialCheck::kOtherUserAccess:
        return pipeFailed<PipeConnection>(C::kAccessDenied, "Runtime pipe allows another user");
      case DialCheck::kPeerUID:
        return pipeFailed<PipeConnection>(C::kAccessDenied, "Runtime pipe server belongs to another user");
      case DialCheck::kTimeout: return pipeFailed<PipeConnection>(C::kTimedOut, kDeadlineText);
      case DialCheck::kEndpoint: return pipeFailed<PipeConnection>(C::kAccessDenied, "Unexpected runtime pipe name");
      default:
        if (dial.errnum != 0) return systemFailed<PipeConnection>(dial.errnum);
        return pipeFailed<PipeConnection>(C::kSystem, dial.error->text());
    }
  }
  int fl = fcntl(dial.value.get(), F_GETFL);
  if (fl < 0 || fcntl(dial.value.get(), F_SETFL, fl | O_NONBLOCK) != 0) return systemFailed<PipeConnection>(errno);
  if (Clock::now() >= deadline) return pipeFailed<PipeConnection>(PipeErrorClass::kTimedOut, kDeadlineText);
  PipeResult<PipeConnection> out;
  out.value = PipeConnection{std::move(dial.value), deadline};
  return out;
}

Err writeAll(PipeConnection& conn, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = pipe_io_with_deadline(conn, const_cast<char*>(bytes.data()), bytes.size(), PipeIo::kWrite);
    if (!n) return *n.error;
    if (n.value == 0) return Error::plain("failed to write whole buffer");
    bytes.remove_prefix(n.value);
  }
  return std::nullopt;
}

Err readExact(PipeConnection& conn, char* buffer, size_t length) {
  while (length > 0) {
    auto n = pipe_io_with_deadline(conn, buffer, length, PipeIo::kRead);
    if (!n) return *n.error;
    if (n.value == 0) return Error::plain("failed to fill whole buffer");
    buffer += n.value;
    length -= n.value;
  }
  return std::nullopt;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct ResponseHead {
  unsigned status = 0;
  std::optional<uint64_t> contentLength;
};

// Status line and headers of a complete header block (through its CR LF CR LF).
Result<ResponseHead> parseHead(std::string_view block) {
  if (!isValidUTF8(block)) return Error::plain("Invalid HTTP response headers");
  std::vector<std::string_view> lines;
  for (size_t i = 0;;) {
    size_t end = block.find("\r\n", i);
    if (end == std::string_view::npos) {
      lines.push_back(block.substr(i));
      break;
    }
    lines.push_back(block.substr(i, end - i));
    i = end + 2;
  }
  auto words = splitWords(lines[0]);
  if (words.empty() || (words[0] != "HTTP/1.0" && words[0] != "HTTP/1.1")) return Error::plain("Invalid HTTP status line");
  ResponseHead head;
  auto code = words.size() > 1 && words[1].size() == 3 ? parseUnsignedDecimal(words[1]) : std::nullopt;
  if (!code || *code < 100 || *code > 599 || words[1][0] == '+') return Error::plain("Invalid HTTP status");
  head.status = static_cast<unsigned>(*code);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = trim(lines[i].substr(colon + 1));
    if (equalFoldASCII(name, "content-length")) {
      if (head.contentLength) return Error::plain("Duplicate Content-Length header");
      head.contentLength = parseUnsignedDecimal(value);
      if (!head.contentLength) return Error::plain("Invalid Content-Length");
    } else if (equalFoldASCII(name, "transfer-encoding")) {
      if (!equalFoldASCII(value, "identity"))
        return Error::plain("Chunked IPC responses are unsupported; runtime must send Content-Length");
    }
  }
  return head;
}

// Wipes a buffer when it goes: requests and replies may carry passwords and keys.
struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() { wipeString(bytes); }
};

Result<Json> exchange(PipeConnection& conn, std::string_view method, std::string_view body) {
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: localhost\r\nX-Pelkin-Actor: human\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      method, method == "GET" ? "/health" : "/rpc", body.size());
  if (auto err = writeAll(conn, head)) return Error::plain("Local service write failed: " + err->text());
  if (auto err = writeAll(conn, body)) return Error::plain("Local service write failed: " + err->text());

  std::string buf;
  WipeOnExit wipeBuf{buf};
  buf.reserve(kResponseReadBytes);
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    size_t used = buf.size();
    buf.resize(used + kResponseReadBytes);
    auto n = pipe_io_with_deadline(conn, buf.data() + used, kResponseReadBytes, PipeIo::kRead);
    buf.resize(used + (n ? n.value : 0));
    if (!n) return Error::plain("Local service response failed: " + n.error->text());
    if (n.value == 0) return Error::plain("Local service closed before sending response headers");
    if (buf.size() >= 4) {
      size_t at = buf.find("\r\n\r\n", used >= 3 ? used - 3 : 0);
      if (at != std::string::npos) headEnd = at + 4;
    }
    if (headEnd != std::string::npos ? headEnd > kMaxResponseHeadBytes : buf.size() > kMaxResponseHeadBytes)
      return Error::plain("Local service headers exceed limit");
  }
  auto parsed = parseHead(std::string_view(buf).substr(0, headEnd));
  if (!parsed) return parsed.error();
  if (!parsed->contentLength) return Error::plain("Local service response is missing Content-Length");
  uint64_t length = *parsed->contentLength;
  if (length > kMaxResponseBodyBytes) return Error::plain("Local service response exceeds the 16 MiB limit");

  std::string content;
  WipeOnExit wipeContent{content};
  content.reserve(length);
  content.assign(buf, headEnd, std::min<uint64_t>(length, buf.size() - headEnd));
  if (content.size() < length) {
    size_t have = content.size();
    content.resize(length);
    if (auto err = readExact(conn, content.data() + have, length - have))
      return Error::plain("Incomplete local service response: " + err->text());
  }
  unsigned status = parsed->status;
  auto value = parseBoundedJSON(content, kMaxResponseJsonDepth);
  if (!value) return Error::plain(fmt::format("Local service returned invalid JSON (HTTP {})", status));
  if ((status >= 200 && status <= 299) || (value->is_object() && value->contains("error"))) return std::move(*value);
  return Error::plain(fmt::format("Local service returned HTTP {}", status));
}

}  // namespace

std::optional<uint64_t> parseUnsignedDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string osErrorText(int errnum) {
  char buf[256];
  return fmt::format("{} (os error {})", strerror_r(errnum, buf, sizeof buf), errnum);
}

std::optional<Json> parseBoundedJSON(std::string_view text, int maxDepth) {
  JsonReader reader(text);
  Json out;
  // The reader counts the containers open around the value; starting deeper leaves `maxDepth`.
  if (!reader.read(out, kMaxJsonDepth - maxDepth) || !reader.expectEnd()) return std::nullopt;
  return out;
}

PipeResult<std::string> expected_runtime_pipe() {
  auto endpoint = defaultEndpoint();
  if (!endpoint) return pipeFailed<std::string>(PipeErrorClass::kAccessDenied, endpoint.error().text());
  PipeResult<std::string> out;
  out.value = std::move(*endpoint);
  return out;
}

PipeResult<std::string> check_runtime_pipe_path(const std::string& pipe) {
  auto expected = expected_runtime_pipe();
  if (!expected) return expected;
  if (components(pipe) != components(expected.value))
    return pipeFailed<std::string>(PipeErrorClass::kAccessDenied, "Unexpected runtime pipe name");
  return expected;
}

Err verify_runtime_pipe(const std::string& pipe) {
  auto r = check_runtime_pipe_path(pipe);
  if (!r) return *r.error;
  return std::nullopt;
}

PipeResult<PipeConnection> connect_runtime_pipe(const std::string& pipe, Clock::duration timeout) {
  return connectUntil(pipe, Clock::now() + timeout);
}

PipeResult<size_t> pipe_io_with_deadline(PipeConnection& conn, char* buffer, size_t length, PipeIo io) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(conn.deadline - Clock::now());
    if (left.count() <= 0) return pipeFailed<size_t>(PipeErrorClass::kTimedOut, kDeadlineText);
    pollfd p{conn.fd.get(), static_cast<short>(io == PipeIo::kRead ? POLLIN : POLLOUT), 0};
    int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return systemFailed<size_t>(errno);
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    ssize_t n = io == PipeIo::kRead ? recv(conn.fd.get(), buffer, length, 0)
                                    : send(conn.fd.get(), buffer, length, MSG_NOSIGNAL);
    if (n >= 0) {
      PipeResult<size_t> out;
      out.value = static_cast<size_t>(n);
      return out;
    }
    int e = errno;
    if (e == EINTR || e == EAGAIN) continue;
    // A peer that went away ends the stream for a reader, as a broken pipe does.
    if (io == PipeIo::kRead && (e == ECONNRESET || e == EPIPE)) {
      PipeResult<size_t> out;
      out.value = 0;
      return out;
    }
    return systemFailed<size_t>(e);
  }
}

Result<Json> runtime_http_request_for(const std::string& pipe, std::string_view method,
                                      std::optional<std::string_view> body, Clock::duration timeout) {
  if (method != "GET" && method != "POST") return Error::plain("Unsupported local service HTTP method");
  if (body && body->size() > kMaxRequestBodyBytes) return Error::plain("Request exceeds the 8 MiB IPC limit");
  auto conn = connectUntil(pipe, Clock::now() + timeout);
  if (!conn) return Error::plain("Local service unavailable: " + conn.error->text());
  return exchange(conn.value, method, body.value_or(std::string_view()));
}

Result<Json> runtime_http_request(const std::string& pipe, std::string_view method,
                                  std::optional<std::string_view> body, uint64_t timeoutSeconds) {
  auto seconds = std::min<uint64_t>(timeoutSeconds, 100ULL * 365 * 24 * 3600);
  return runtime_http_request_for(pipe, method, body, std::chrono::seconds(seconds));
}

}  // namespace kv::desktop
