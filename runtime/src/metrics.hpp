// Read-only collectors: one fixed POSIX shell script run with readonlyExec (remote_exec.hpp), its
// output cut into named sections. metrics.get and network.get are built here; health.get shares
// readonlyExec and the per-session collector lock (Session::metricMu).
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class Session;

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
