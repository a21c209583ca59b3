/*
 * Reads requests one line at a time, hands each to the proxy and writes the reply as one line.
 * serve drives the loop: FrameReader::next gives a trimmed line or a status, responseLine bounds
 * the reply, and writeAll puts it out whole before the next line is taken, which keeps replies in
 * request order. Bytes read past a line feed wait in buf_ from start_ on, so lines that arrive
 * together are served without another read.
 */
#include "cmd/kestrelvane-mcp/serve.hpp"

#include "base/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::mcp {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// write may take only part of the text, so the loop goes on from off. A return of 0 sets no errno
// and is reported as EIO instead of being retried forever.
Err writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::plain(std::string("write error: ") + std::strerror(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

bool FrameReader::fill(int& errnum) {
  // Read beside the buffer and appended: a request line is short, and growing the buffer by a
  // whole chunk first would clear the chunk on every read.
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd_, chunk, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errnum = errno;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    return true;
  }
}

FrameReader::Status FrameReader::next(std::string& frame, int& errnum) {
  if (pendingError_) {
    errnum = pendingError_;
    return Status::Failed;
  }
  // Erasing only once at least half the buffer is used means an erase never moves more bytes than
  // it drops.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {  // drop what earlier lines used
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t scanned = start_;
  while (true) {
    size_t lf = buf_.find('\n', scanned);
    if (lf != std::string::npos) {
      size_t length = lf - start_ + 1;
      std::string_view line(buf_.data() + start_, lf - start_);
      start_ = lf + 1;
      if (length > kMaxInputLine) return Status::TooLong;
      frame = trimSpace(line);
      return Status::Frame;
    }
    // The next search starts at the bytes still to come, so a line arriving in many chunks is not
    // scanned again from its start.
    scanned = buf_.size();
    if (buf_.size() - start_ > kMaxInputLine) {
      // Too long already: drain the rest of the line without keeping it.
      buf_.clear();
      start_ = 0;
      while (true) {
        int e = 0;
        if (!fill(e)) {
          // The long line is reported first; the read error is kept for the next call.
          pendingError_ = e;
          return Status::TooLong;
        }
        size_t end = buf_.find('\n');
        if (end != std::string::npos) {
          start_ = end + 1;
          return Status::TooLong;
        }
        buf_.clear();
        if (eof_) return Status::TooLong;
      }
    }
    // A last line without a line feed still counts as a frame; the call after it finds nothing
    // left and returns End.
    if (eof_) {
      if (start_ == buf_.size()) return Status::End;
      frame = trimSpace(std::string_view(buf_).substr(start_));
      start_ = buf_.size();
      return Status::Frame;
    }
    if (!fill(errnum)) return Status::Failed;
  }
}

std::string responseLine(const RpcResponse& r) {
  std::string line = encodeResponse(r);
  if (line.size() > kMaxOutputLine) {
    RpcResponse big;
    big.id = r.id;
    big.result = toolError("OUTPUT_TOO_LARGE",
                           "Tool response exceeds the 16 MiB output limit; request a later session cursor or a smaller "
                           "file.");
    line = encodeResponse(big);
  }
  line.push_back('\n');
  return line;
}

Err serve(Proxy& proxy, int in, int out) {
  FrameReader reader(in);
  std::string frame;
  while (true) {
    int errnum = 0;
    std::optional<RpcResponse> response;
    switch (reader.next(frame, errnum)) {
      case FrameReader::Status::End: return std::nullopt;
      case FrameReader::Status::Failed: return Error::plain(std::string("read error: ") + std::strerror(errnum));
      case FrameReader::Status::TooLong: {
        RpcResponse r;
        // -32700 is the JSON-RPC parse error. The drained line was never parsed, so there is no
        // request id to set.
        r.errorCode = -32700;
        r.errorMessage = "Message exceeds the 3 MiB input limit";
        response = std::move(r);
        break;
      }
      case FrameReader::Status::Frame:
        if (frame.empty()) continue;
        response = proxy.handle(frame);
        break;
    }
    if (!response) continue;
    if (auto err = writeAll(out, responseLine(*response))) return err;
  }
}

}  // namespace kv::mcp
