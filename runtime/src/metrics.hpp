// Read-only collectors: one fixed POSIX shell script on a fresh exec channel of an open session,
// its output bounded and cut into named sections. metrics.get and network.get are built here;
// health.get shares readonlyExec and the per-session collector lock (Session::metricMu).
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

// Cuts collector output into sections at marker lines "__NAME__"; lines before the first marker
// belong to the empty name.
using SectionMap = std::map<std::string, std::string>;
SectionMap sectionData(std::string_view text);

// The whole text as a finite decimal floating-point number.
std::optional<double> number(std::string_view text);

// The counters of the "cpu" line of /proc/stat: the sum of the first eight columns, and idle plus
// iowait.
struct CPUTotals {
  uint64_t total = 0;
  uint64_t idle = 0;
};
std::optional<CPUTotals> cpuTotals(std::string_view line);

// The scripts sent to the server, and what their output becomes.
const std::string& metricsScript();
const std::string& networkScript();
Json parseMetrics(std::string_view output);
Json parseNetwork(std::string_view output);

// metrics.get and network.get: a failed collection is a reply with "available": false; the only
// error is COLLECTOR_BUSY.
Result<Json> metrics(Session& s);
Result<Json> network(Session& s);

}  // namespace kv
