// http_load: drives keep-alive HTTP/1.1 connections against a Unix socket, one thread per
// connection, each sending GET requests back to back and reading every response by its
// Content-Length. Prints one line: requests, errors, elapsed seconds and requests per second.
//
//   http_load --socket PATH [--connections 8] [--seconds 3] [--requests 0] [--path /health]
//             [--expect BODY] [--print-body true]
//
// --requests N stops after N requests in all (0: run for --seconds). --expect counts every
// response whose body differs as an error. --print-body sends one request and prints its body.
#include "src/flags.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds every send and receive, so that a stalled server ends the run instead of hanging it.
constexpr auto kIOTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;

struct Options {
  std::string socket;
  std::string path = "/health";
  int connections = 8;
  double seconds = 3;
  uint64_t requests = 0;
  std::optional<std::string> expect;
  bool printBody = false;
};

int dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(kIOTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Head {
  int status = 0;
  size_t contentLength = 0;
  bool close = false;
};

// Parses a response head (status line and fields, without the blank line). Only Content-Length
// framing is accepted: a chunked or unframed response is an error here.
std::optional<Head> parseHead(std::string_view text) {
  Head h;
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
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "content-length")) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), h.contentLength);
      if (ec != std::errc() || end != value.data() + value.size() || h.contentLength > kMaxBodyBytes)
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

// One keep-alive connection: a request out, its response in, repeated.
class Connection {
 public:
  explicit Connection(const Options& o)
      : opt_(o), request_("GET " + o.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n") {}
  ~Connection() { disconnect(); }

  // Sends one request and reads its whole response; the body lands in `body`.
  bool roundTrip(std::string& body) {
    if (fd_ < 0 && (fd_ = dial(opt_.socket)) < 0) return false;
    if (!sendAll(request_) || !readResponse(body)) {
      disconnect();
      return false;
    }
    return true;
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
    char chunk[16 * 1024];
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
    auto head = parseHead(std::string_view(buf_).substr(0, end));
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

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  const Options& opt_;
  const std::string request_;
  int fd_ = -1;
  std::string buf_;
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
