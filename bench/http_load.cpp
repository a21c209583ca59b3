// http_load: drives keep-alive HTTP/1.1 connections against a Unix socket, one thread per
// connection, each sending GET requests back to back and reading every response by its
// Content-Length, through the socket client of kv_platform (HttpConnectionPool, one kept-alive
// connection each; every exchange bounded by 5 s, so that a stalled server ends a run instead of
// hanging it). The socket must be private to the user, as the runtime's is (DialPrivateSocket).
// Prints one line: requests, errors, elapsed seconds and requests per second.
//
//   http_load --socket PATH [--connections 8] [--seconds 3] [--requests 0] [--path /health]
//             [--expect BODY] [--print-body true]
//
// --requests N stops after N requests in all (0: run for --seconds). --expect counts every
// response whose body differs as an error. --print-body sends one request and prints its body.
#include "base/flags.hpp"
#include "platform/socket_http_pool.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string socket;
  std::string path = "/health";
  int connections = 8;
  double seconds = 3;
  uint64_t requests = 0;
  std::optional<std::string> expect;
  bool printBody = false;
};

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr kv::HttpLimits kLimits{.maxHeadBytes = 16 * 1024, .maxBodyBytes = 1024 * 1024};

// One keep-alive connection sending the same GET request again and again, dialled on first use and
// again after a failure or a close.
class Connection {
 public:
  explicit Connection(const Options& o)
      : pool_([socket = o.socket](Clock::time_point deadline) { return kv::DialPrivateSocket(socket, deadline); }, 1,
              std::chrono::hours(24), false),
        target_(o.path) {}
  // False on any failure and on a status other than 200.
  bool roundTrip(std::string& body) {
    auto sent = pool_.send({.method = "GET", .target = target_, .fields = "Host: localhost\r\n"}, kLimits,
                           Clock::now() + kExchangeTimeout);
    if (sent.refused || !sent.response.ok() || sent.response.status != 200) return false;
    body = std::move(sent.response.body);
    return true;
  }

 private:
  kv::HttpConnectionPool pool_;
  const std::string target_;
};

struct Tally {
  uint64_t ok = 0;
  uint64_t errors = 0;
};

std::optional<double> toNumber(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  std::string connections, seconds, requests, expect, printBody;
  std::vector<kv::FlagSpec> flags = {
      {"socket", "Unix socket to connect to", &o.socket, ""},
      {"path", "request target", &o.path, "/health"},
      {"connections", "parallel keep-alive connections", &connections, "8"},
      {"seconds", "length of the run", &seconds, "3"},
      {"requests", "stop after this many requests in all (0: no limit)", &requests, "0"},
      {"expect", "the body every response must have", &expect, ""},
      {"print-body", "send one request and print its body (true/false)", &printBody, "false"},
  };
  auto err = kv::parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags);
  auto c = toNumber(connections), s = toNumber(seconds), r = toNumber(requests);
  if (err || o.socket.empty() || !c || *c < 1 || !s || !r) {
    std::fprintf(stderr, "%s%s", err ? (err->text() + "\n").c_str() : "",
                 kv::flagSummary("http_load", flags).c_str());
    return std::nullopt;
  }
  o.connections = static_cast<int>(*c);
  o.seconds = *s;
  o.requests = static_cast<uint64_t>(*r);
  if (!expect.empty()) o.expect = expect;
  o.printBody = printBody == "true" || printBody == "1";
  return o;
}

int printOneBody(const Options& o) {
  Connection conn(o);
  std::string body;
  if (!conn.roundTrip(body)) {
    std::fprintf(stderr, "http_load: no valid 200 response from %s\n", o.socket.c_str());
    return 1;
  }
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parseOptions(argc, argv);
  if (!opt) return 2;
  if (opt->printBody) return printOneBody(*opt);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> issued{0};
  std::vector<Tally> tallies(static_cast<size_t>(opt->connections));
  std::vector<Clock::time_point> finished(tallies.size());
  std::latch ready(opt->connections + 1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tallies.size(); ++i) {
    threads.emplace_back([&, i] {
      Connection conn(*opt);
      std::string body;
      ready.arrive_and_wait();
      Tally& t = tallies[i];
      while (!stop.load(std::memory_order_relaxed)) {
        if (opt->requests && issued.fetch_add(1, std::memory_order_relaxed) >= opt->requests) break;
        bool good = conn.roundTrip(body) && (!opt->expect || body == *opt->expect);
        ++(good ? t.ok : t.errors);
        // A server that refuses connections would otherwise be hammered in a tight loop.
        if (!good && t.errors > 100 && t.ok == 0) break;
      }
      finished[i] = Clock::now();
    });
  }
  ready.arrive_and_wait();
  const Clock::time_point began = Clock::now();
  if (opt->requests == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt->seconds));
    stop = true;
  }
  for (auto& th : threads) th.join();

  Tally sum;
  Clock::time_point last = began;
  for (size_t i = 0; i < tallies.size(); ++i) {
    sum.ok += tallies[i].ok;
    sum.errors += tallies[i].errors;
    last = std::max(last, finished[i]);
  }
  const double elapsed = std::chrono::duration<double>(last - began).count();
  std::printf("connections=%d requests=%llu errors=%llu seconds=%.3f rate=%.0f\n", opt->connections,
              static_cast<unsigned long long>(sum.ok), static_cast<unsigned long long>(sum.errors), elapsed,
              elapsed > 0 ? static_cast<double>(sum.ok) / elapsed : 0.0);
  return sum.ok > 0 && sum.errors == 0 ? 0 : 1;
}
