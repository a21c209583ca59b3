// The message loop: one line in, at most one line out, strictly in order.
#pragma once

#include "cmd/kestrelvane-mcp/proxy.hpp"

#include <string>

namespace kv::mcp {

inline constexpr size_t kMaxInputLine = 3 * 1024 * 1024;      // with its line feed
inline constexpr size_t kMaxOutputLine = 16 * 1024 * 1024;    // without its line feed

// Lines of an input descriptor, each with the white space around it removed.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  enum class Status { Frame, TooLong, End, Failed };
  // The next line; a line longer than kMaxInputLine (with its line feed) is drained without
  // being kept and reported as TooLong. A read error is reported even after part of a line.
  Status next(std::string& frame, int& errnum);

 private:
  bool fill(int& errnum);  // false on a read error; sets eof_ at the end
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  int pendingError_ = 0;
};

// Serves until end of input (none) or a read or write failure (its text).
Err serve(Proxy& proxy, int in, int out);
// The line a response is written as, the 16 MiB output replacement applied.
std::string responseLine(const RpcResponse& r);

}  // namespace kv::mcp
