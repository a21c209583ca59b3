// call_cost_bench: the cost of one small call, runtime beside runtime. For each socket given, one
// kept-alive connection sends connection.list as actor "mcp" again and again; the sockets take
// turns in blocks of --block calls, so that a change in the machine's speed during the run falls
// on all of them alike. Prints one line per socket: its label, calls, median and p99 in
// microseconds.
//
//   call_cost_bench --sockets LABEL=PATH,LABEL=PATH,... [--calls 3000] [--block 100]
#include "base/flags.hpp"
#include "platform/socket_http_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBody = R"({"method":"connection.list","params":{}})";
constexpr kv::HttpLimits kLimits{.maxHeadBytes = 16 * 1024, .maxBodyBytes = 4 * 1024 * 1024};

struct Target {
  std::string label;
  std::unique_ptr<kv::HttpConnectionPool> pool;
  std::vector<double> us;
};

bool call(Target& t) {
  auto sent = t.pool->send({.method = "POST",
                            .target = "/rpc",
                            .fields = "Host: l\r\nX-Pelkin-Actor: mcp\r\nX-Pelkin-Client: mcp-00000000000000000000000000000000\r\n",
                            .body = kBody},
                           kLimits, Clock::now() + std::chrono::seconds(5));
  return !sent.refused && sent.response.ok() && sent.response.status == 200 &&
         sent.response.body.rfind(R"({"result":)", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sockets, calls, block;
  std::vector<kv::FlagSpec> flags = {
      {"sockets", "LABEL=PATH pairs, comma-separated", &sockets, ""},
      {"calls", "calls per socket", &calls, "3000"},
      {"block", "calls per turn", &block, "100"},
  };
  auto err = kv::parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags);
  const long n = std::atol(calls.c_str()), b = std::atol(block.c_str());
  if (err || sockets.empty() || n < 1 || b < 1) {
    std::fprintf(stderr, "%s%s", err ? (err->text() + "\n").c_str() : "",
                 kv::flagSummary("call_cost_bench", flags).c_str());
    return 2;
  }
  std::vector<Target> targets;
  for (size_t at = 0; at <= sockets.size();) {
    size_t end = std::min(sockets.find(',', at), sockets.size());
    std::string pair = sockets.substr(at, end - at);
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "call_cost_bench: %s is not LABEL=PATH\n", pair.c_str());
      return 2;
    }
    std::string path = pair.substr(eq + 1);
    targets.push_back({pair.substr(0, eq),
                       std::make_unique<kv::HttpConnectionPool>(
                           [path](Clock::time_point deadline) { return kv::DialPrivateSocket(path, deadline); }, 1,
                           std::chrono::hours(24), false),
                       {}});
    at = end + 1;
  }
  // A warm-up block each: the connection, the thread and the first pages are not what is measured.
  for (auto& t : targets)
    for (long i = 0; i < b; ++i)
      if (!call(t)) {
        std::fprintf(stderr, "call_cost_bench: %s does not answer\n", t.label.c_str());
        return 1;
      }
  for (long done = 0; done < n; done += b)
    for (auto& t : targets)
      for (long i = 0; i < b && done + i < n; ++i) {
        const auto start = Clock::now();
        if (!call(t)) {
          std::fprintf(stderr, "call_cost_bench: a call to %s failed\n", t.label.c_str());
          return 1;
        }
        t.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
  for (auto& t : targets) {
    std::sort(t.us.begin(), t.us.end());
    std::printf("%s calls=%zu median_us=%.1f p99_us=%.1f\n", t.label.c_str(), t.us.size(), t.us[t.us.size() / 2],
                t.us[std::min(t.us.size() - 1, t.us.size() * 99 / 100)]);
  }
  return 0;
}
