// One read-only command on a fresh exec channel of an open session, with a time limit and both
// output streams bounded: what the collectors (metrics, network) and the health checks run.
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kv {

class Session;

inline constexpr size_t kCollectorStreamBytes = 1024 * 1024;
inline constexpr auto kCollectorTimeout = std::chrono::seconds(12);

// A write target for one output stream of a remote command: keeps the first 1 MiB and drops the
// rest, always reporting everything as written so that the channel keeps draining.
class boundedBuffer {
 public:
  size_t Write(std::string_view bytes);
  // The kept bytes, each run of invalid UTF-8 replaced by one U+FFFD.
  std::string String() const;

 private:
  mutable std::mutex mu;
  std::string data;
};

// Runs one command on a new exec channel of the session and returns its standard output.
// Errors: SESSION_CLOSED, the channel's own errors unchanged, TIMEOUT after the limit, and a plain
// "Remote collector unavailable: <standard error>" when the command fails.
Result<std::string> readonlyExec(Session& s, const std::string& command);
Result<std::string> readonlyExec(Session& s, const std::string& command, std::chrono::milliseconds limit);

}  // namespace kv
