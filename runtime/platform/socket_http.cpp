/*
 * Writes one HTTP request to a connected socket and reads back its response, with each transfer
 * tried without blocking and each wait cut off at a shared deadline. exchangeHTTP empties the read
 * buffer and hands it to HttpExchanger::run, which writes, collects the head, has parseHead
 * interpret it, then takes the body by Content-Length or up to the end of the stream. Steps report
 * through the HttpResponse they share: the first failure is stored there and a false, -1 or 0
 * return stops the run. The read buffer can hold body bytes that arrived with the head, so these
 * are moved over before more is read.
 */
#include "platform/socket_http.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/wipe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kv {

using Clock = std::chrono::steady_clock;

namespace {

// Compares fixed ASCII characters, so the result depends on no locale and a negative char is
// simply not a space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The next white-space-separated word of `s`, taken off its front; empty when none is left.
std::string_view nextWord(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  while (i < s.size() && !isSpace(s[i])) ++i;
  std::string_view word = s.substr(start, i - start);
  s.remove_prefix(i);
  return word;
}

// Whether a Connection field's comma-separated options name `option`.
bool namesOption(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    size_t comma = std::min(value.find(','), value.size());
    if (equalFoldASCII(trim(value.substr(0, comma)), option)) return true;
    // Without a comma, `comma` equals the size, so the step past it is capped; remove_prefix
    // beyond the end would be undefined.
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return false;
}

struct ResponseHead {
  unsigned status = 0;
  std::optional<uint64_t> contentLength;
  bool keepAlive = false;
};

// Status line and fields of a complete header block (through its CR LF CR LF); an empty `error`
// when they are good. Lines without a colon are passed over.
ResponseHead parseHead(std::string_view block, std::string& error) {
  ResponseHead head;
  // Returns whatever has been parsed so far, so the caller must test `error` and not the returned
  // head.
  auto bad = [&](const char* text) {
    error = text;
    return head;
  };
  if (!isValidUTF8(block)) return bad("Invalid HTTP response headers");
  // Lines end in CR LF; the block's own end leaves two empty ones.
  size_t lineEnd = block.find("\r\n");
  std::string_view statusLine = block.substr(0, lineEnd);
  std::string_view version = nextWord(statusLine), codeText = nextWord(statusLine);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return bad("Invalid HTTP status line");
  // The length is tested first because parseUnsignedDecimal accepts leading zeros: "0200" would
  // otherwise pass as 200.
  auto code = codeText.size() == 3 ? parseUnsignedDecimal(codeText) : std::nullopt;
  if (!code || *code < 100 || *code > 599 || codeText[0] == '+') return bad("Invalid HTTP status");
  head.status = static_cast<unsigned>(*code);
  bool http11 = version == "HTTP/1.1", close = false, keepAlive = false;
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = block.find("\r\n", start);
    // After the last CR LF `start` equals the block's size, where substr is still valid and gives
    // an empty line; the find has returned npos, which ends the loop.
    std::string_view line = block.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalFoldASCII(name, "content-length")) {
      // A repeat is refused even when both values agree, so one field alone decides where the body
      // ends.
      if (head.contentLength) return bad("Duplicate Content-Length header");
      head.contentLength = parseUnsignedDecimal(value);
      if (!head.contentLength) return bad("Invalid Content-Length");
    } else if (equalFoldASCII(name, "transfer-encoding")) {
      // The body is taken as raw bytes, so a coding that wraps it would be mistaken for content.
      if (!equalFoldASCII(value, "identity"))
        return bad("Chunked IPC responses are unsupported; runtime must send Content-Length");
    } else if (equalFoldASCII(name, "connection")) {
      close = close || namesOption(value, "close");
      keepAlive = keepAlive || namesOption(value, "keep-alive");
    }
  }
  // HTTP/1.1 persists unless told to close, HTTP/1.0 only when it says keep-alive; "close" wins if
  // both are named.
  head.keepAlive = !close && (http11 || keepAlive);
  return head;
}

}  // namespace

void HttpReadBuffer::wipe() {
  // Relies on used_ covering all bytes received, so readHead must raise it after each read.
  if (used_ > 0) wipeBytes(data_.get(), used_);
  used_ = 0;
}

// One exchange on one socket: the transfers, each bounded by the deadline, and the framing.
struct HttpExchanger {
  int fd;
  Clock::time_point deadline;
  HttpResponse& out;
  bool wrote = false;  // the last transfer was a write: the next read waits first

  bool fail(HttpFailure f, int errnum = 0) {
    out.failure = f;
    out.errnum = errnum;
    return false;
  }

  // fail() for readSome, which returns -1 on failure.
  ssize_t failed(HttpFailure f, int errnum = 0) {
    fail(f, errnum);
    return -1;
  }

  // Until the socket is ready for `events` (or in error: the next transfer tells) or the deadline.
  bool wait(short events) {
    for (;;) {
      // Rounded up, so 0.4 ms left becomes a 1 ms poll instead of an early timeout. The time left
      // is worked out anew each round, so signals cannot stretch the wait.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(HttpFailure::kTimeout);
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return fail(HttpFailure::kSystem, errno);
    }
  }

  // Sends head and body as one gathered stream, with `done` counting across both. With a head of
  // 100 bytes, a body of 50 and 120 sent, the head is skipped and the 30 bytes from body offset 20
  // remain.
  bool writeAll(std::string_view head, std::string_view body) {
    out.phase = HttpPhase::kWrite;
    size_t done = 0;
    const size_t total = head.size() + body.size();
    while (done < total) {
      // Checked here as well as in wait(), which is not reached while the socket keeps accepting
      // bytes.
      if (Clock::now() >= deadline) return fail(HttpFailure::kTimeout);
      iovec parts[2];
      size_t count = 0;
      if (done < head.size()) parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
      size_t inBody = done > head.size() ? done - head.size() : 0;
      if (inBody < body.size()) parts[count++] = {const_cast<char*>(body.data()) + inBody, body.size() - inBody};
      msghdr m{};
      m.msg_iov = parts;
      m.msg_iovlen = count;
      // MSG_DONTWAIT keeps even a blocking socket from stalling past the deadline; MSG_NOSIGNAL
      // turns a broken connection into EPIPE instead of a SIGPIPE that could end the process.
      ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return fail(HttpFailure::kEnd);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(HttpFailure::kSystem, errno);
      if (!wait(POLLOUT)) return false;
    }
    wrote = true;
    return true;
  }

  // Bytes read (0 at the end of the stream), or -1 with the failure set. A peer that went away
  // ends the stream, as a broken pipe does.
  ssize_t readSome(char* into, size_t length) {
    for (;;) {
      if (Clock::now() >= deadline) return failed(HttpFailure::kTimeout);
      if (wrote) {
        wrote = false;
        if (!wait(POLLIN)) return -1;
      }
      ssize_t n = ::recv(fd, into, length, MSG_DONTWAIT);
      if (n >= 0) return n;
      int e = errno;
      if (e == EINTR) continue;
      if (e == ECONNRESET || e == EPIPE) return 0;
      if (e != EAGAIN && e != EWOULDBLOCK) return failed(HttpFailure::kSystem, e);
      if (!wait(POLLIN)) return -1;
    }
  }

  // Reads into `buf` until the head's blank line; the offset just past it, or 0 on failure.
  size_t readHead(HttpReadBuffer& buf, const HttpLimits& limits) {
    out.phase = HttpPhase::kHead;
    // The extra byte guarantees room: another round starts only with used_ at or below
    // maxHeadBytes, so recv is never given length 0, whose result would look like the end of the
    // stream.
    const size_t want = std::max(HttpReadBuffer::kChunkBytes, limits.maxHeadBytes + 1);
    if (buf.capacity_ < want) {
      // Must precede the reset, which frees the old allocation.
      buf.wipe();
      buf.data_.reset(new char[want]);
      buf.capacity_ = want;
    }
    char* data = buf.data_.get();
    for (;;) {
      const size_t before = buf.used_;
      ssize_t n = readSome(data + before, buf.capacity_ - before);
      if (n < 0) return 0;
      if (n == 0) {
        fail(HttpFailure::kEnd);
        return 0;
      }
      buf.used_ += static_cast<size_t>(n);
      std::string_view seen(data, buf.used_);
      // Steps back three bytes because the blank line may be split between reads: with 100 bytes
      // held before and the mark at 98 to 101, the search starts at 97.
      size_t at = seen.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      size_t end = at == std::string_view::npos ? 0 : at + 4;
      // With the end found, only the head counts against the limit, not body bytes read along with
      // it.
      if (end != 0 ? end > limits.maxHeadBytes : buf.used_ > limits.maxHeadBytes) {
        fail(HttpFailure::kHeadTooLarge);
        return 0;
      }
      if (end != 0) return end;
    }
  }

  // Reads the rest of a body of `length` bytes into out.body, which holds its first `have`.
  bool readRest(size_t have, size_t length) {
    out.body.resize(length);
    while (have < length) {
      ssize_t n = readSome(out.body.data() + have, length - have);
      if (n < 0) return false;
      if (n == 0) return fail(HttpFailure::kEnd);
      have += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads to the end of the stream, at most `limit` bytes in all.
  bool readToEnd(uint64_t limit) {
    for (;;) {
      // A body of exactly `limit` bytes passes and is followed by another read, which must find
      // the end; the overshoot held is at most one chunk.
      if (out.body.size() > limit) return fail(HttpFailure::kBodyTooLarge);
      size_t have = out.body.size();
      out.body.resize(have + HttpReadBuffer::kChunkBytes);
      ssize_t n = readSome(out.body.data() + have, HttpReadBuffer::kChunkBytes);
      // Cuts the unfilled part of the chunk off; a failed read of -1 counts as 0 bytes.
      out.body.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) return false;
      if (n == 0) return true;
    }
  }

  void run(const HttpRequest& request, const HttpLimits& limits, HttpReadBuffer& buf) {
    std::string head;
    head.reserve(request.method.size() + request.target.size() + request.fields.size() + 64);
    head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n").append(request.fields);
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    if (request.close) head.append("Connection: close\r\n");
    head.append("\r\n");
    if (!writeAll(head, request.body)) return;

    const size_t headEnd = readHead(buf, limits);
    if (headEnd == 0) return;
    // Fetched after readHead, which may replace the allocation.
    const char* data = buf.data_.get();
    ResponseHead parsed = parseHead(std::string_view(data, headEnd), out.detail);
    if (!out.detail.empty()) return (void)fail(HttpFailure::kBadHead);
    const size_t buffered = buf.used_ - headEnd;
    if (!parsed.contentLength) {
      if (!limits.bodyUntilClose) return (void)fail(HttpFailure::kNoLength);
      out.phase = HttpPhase::kBody;
      out.body.assign(data + headEnd, buffered);
      if (!readToEnd(limits.maxBodyBytes)) return;
      // Set only once the body is complete, so a failed exchange leaves status 0. keepAlive stays
      // false, as the stream has been used up.
      out.status = parsed.status;
      return;
    }
    const uint64_t length = *parsed.contentLength;
    // Comes before the narrowing to size_t and the reservation, so a huge declared length
    // allocates nothing.
    if (length > limits.maxBodyBytes) return (void)fail(HttpFailure::kBodyTooLarge);
    out.phase = HttpPhase::kBody;
    const size_t have = static_cast<size_t>(std::min<uint64_t>(length, buffered));
    // Reserved in full first, so the resize in readRest does not move the bytes and leave a freed
    // copy behind.
    out.body.reserve(static_cast<size_t>(length));
    out.body.assign(data + headEnd, have);
    if (have < length && !readRest(have, static_cast<size_t>(length))) return;
    out.status = parsed.status;
    // Surplus bytes rule out reuse: with a length of 10 and 14 buffered, 10 become the body and
    // the other 4 would be taken for the next response.
    out.keepAlive = parsed.keepAlive && buffered <= length;
  }
};

HttpResponse exchangeHTTP(int fd, const HttpRequest& request, const HttpLimits& limits, Clock::time_point deadline,
                          HttpReadBuffer* buffer) {
  HttpResponse out;
  HttpReadBuffer local;
  HttpReadBuffer& buf = buffer ? *buffer : local;
  // readHead appends at used_, so leftovers from an earlier exchange would be parsed as this
  // response.
  buf.wipe();
  HttpExchanger{fd, deadline, out}.run(request, limits, buf);
  buf.wipe();
  if (!out.ok()) wipeString(out.body);
  return out;
}

std::optional<uint64_t> parseUnsignedDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Also catches a lone "+", which is empty once the sign is removed.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kv
