// session_bench: SSH terminal sessions through a running runtime, measured as a client sees them.
// It saves the server as a connection, opens sessions with session.open (trusting the given host
// key fingerprint) and follows their output with session.read on one keep-alive connection, the
// cursor following each reply. One mode per run; each prints one line of key=value figures.
//
//   session_bench --mode bulk|echo|memory --socket PATH --host H --port N --user U --key-path P
//                 --fingerprint SHA256:… [--runtime-pid PID] [--bytes 64M] [--keystrokes 1000]
//                 [--sessions 10]
//
// bulk    types `head -c BYTES /dev/urandom | base64` and a marker echoed after it, and reads in a
//         tight loop until the marker: bytes read, bytes lost (the reader fell more than the ring
//         behind), seconds, reads, and the CPU time of the runtime and of this client.
// echo    types one printable byte at a time at the shell prompt and polls session.read until its
//         echo is readable: median, p99 and the spread of that time over KEYSTROKES bytes.
// memory  the runtime's VmRSS before and with SESSIONS idle open sessions (needs --runtime-pid).
//
// Every wait is bounded; every session opened is closed again, also on failure.
#include "base/flags.hpp"
#include "base/json.hpp"
#include "platform/socket_http_pool.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using kv::Error;
using kv::Json;
using kv::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A read returns at most the 2 MiB ring, and JSON escapes a terminal's "\r\n" to four bytes.
constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
constexpr auto kPromptQuiet = 300ms;      // no new output for this long: the shell waits for input
constexpr auto kPromptLimit = 15s;
constexpr auto kBulkLimit = 300s;
constexpr auto kEchoLimit = 2s;           // one keystroke
constexpr int kKeysPerLine = 40;          // then the line is cleared (Ctrl-U), untimed
const std::string kBulkMarker = "KV_BULK_END";

struct Options {
  std::string mode, socket, host, port, user, keyPath, fingerprint, runtimePid;
  std::string bytes = "64M";
  int keystrokes = 1000;
  int sessions = 10;
};

// RPC calls as the human actor, on one keep-alive connection (the socket client of kv_platform).
class Rpc {
 public:
  explicit Rpc(const std::string& socket)
      : http_([socket](Clock::time_point deadline) { return kv::DialPrivateSocket(socket, deadline); }, 1, 24h, false) {}

  Result<Json> call(const std::string& method, const Json& params) {
    static constexpr kv::HttpLimits kLimits{.maxHeadBytes = 16 * 1024, .maxBodyBytes = kMaxReplyBytes};
    const std::string body = Json{{"method", method}, {"params", params}}.dump();
    auto sent = http_.send({.method = "POST",
                            .target = "/rpc",
                            .fields = "Host: localhost\r\nX-Pelkin-Actor: human\r\nX-Pelkin-Client: session_bench\r\n"
                                      "Content-Type: application/json\r\n",
                            .body = body},
                           kLimits, Clock::now() + 5s);
    if (sent.refused || !sent.response.ok() || sent.response.status != 200)
      return Error::plain(method + ": no valid reply from the runtime");
    auto reply = kv::parseJSON(sent.response.body);
    if (!reply || !reply->is_object()) return Error::plain(method + ": unparsable reply");
    if (auto e = reply->find("error"); e != reply->end()) {
      if (!e->is_object() || !(*e)["code"].is_string() || !(*e)["message"].is_string())
        return Error::plain(method + ": malformed error reply");
      std::optional<Json> details;
      if (e->contains("details")) details = (*e)["details"];
      return kv::RPCError{(*e)["code"], (*e)["message"], std::move(details)};
    }
    return std::move((*reply)["result"]);
  }

 private:
  kv::HttpConnectionPool http_;
};

std::string describe(const Error& e) {
  if (auto* r = e.rpc()) return r->code + " " + r->message + (r->details ? " " + r->details->dump() : "");
  return e.text();
}

// The "id" of a record in a reply, or "".
std::string idOf(const Json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// What one session.read brought.
struct Chunk {
  std::string data;
  int64_t lost = 0;  // bytes between the old cursor and the oldest byte the ring still held
  bool closed = false;
};

// Follows one session's output from where it stands.
class Follower {
 public:
  Follower(Rpc& rpc, std::string id) : rpc_(rpc), id_(std::move(id)) {}

  Result<Chunk> next() {
    auto r = rpc_.call("session.read", {{"sessionId", id_}, {"cursor", cursor_}});
    if (!r) return r.error();
    Json& res = *r;
    if (!res.is_object() || !res["data"].is_string() || !res["cursor"].is_number_integer() ||
        !res["expired"].is_boolean())
      return Error::plain("session.read: unexpected reply " + res.dump().substr(0, 200));
    Chunk c;
    c.data = std::move(res["data"].get_ref<std::string&>());
    const int64_t next = res["cursor"].get<int64_t>();
    // The output is base64 and prompt text: one byte read is one byte of the stream.
    if (res["expired"].get<bool>()) c.lost = next - cursor_ - static_cast<int64_t>(c.data.size());
    c.closed = res["status"] != "open";
    cursor_ = next;
    return c;
  }

  // Reads until some output came and then none for `quiet`: the shell is waiting for input.
  kv::Err settle(std::chrono::milliseconds quiet = kPromptQuiet, std::chrono::milliseconds limit = kPromptLimit) {
    const auto deadline = Clock::now() + limit;
    auto lastOutput = Clock::now();
    bool any = cursor_ > 0;
    while (Clock::now() < deadline) {
      auto c = next();
      if (!c) return c.error();
      if (c->closed) return Error::plain("the session closed");
      if (!c->data.empty()) {
        any = true;
        lastOutput = Clock::now();
      } else if (any && Clock::now() - lastOutput >= quiet) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return Error::plain("the shell did not settle at a prompt");
  }

  const std::string& id() const { return id_; }

 private:
  Rpc& rpc_;
  std::string id_;
  int64_t cursor_ = 0;
};

// Sessions opened by this run; the destructor closes every one of them.
class Sessions {
 public:
  Sessions(Rpc& rpc, const Options& o) : rpc_(rpc), opt_(o) {}
  ~Sessions() {
    for (const auto& id : ids_) rpc_.call("session.close", {{"sessionId", id}});
  }

  Result<std::string> open() {
    if (connectionId_.empty()) {
      int port = 0;
      std::from_chars(opt_.port.data(), opt_.port.data() + opt_.port.size(), port);
      auto c = rpc_.call("connection.upsert", {{"name", "bench"}, {"host", opt_.host}, {"port", port},
                                               {"user", opt_.user}, {"keyPath", opt_.keyPath}});
      if (!c) return Error::plain("connection.upsert: " + describe(c.error()));
      connectionId_ = idOf(*c);
      if (connectionId_.empty()) return Error::plain("connection.upsert: no connection id in the reply");
    }
    auto s = rpc_.call("session.open", {{"connectionId", connectionId_}, {"cols", 100}, {"rows", 30},
                                        {"trustFingerprint", opt_.fingerprint}});
    if (!s) return Error::plain("session.open: " + describe(s.error()));
    std::string id = idOf(*s);
    if (id.empty()) return Error::plain("session.open: no session id in the reply");
    ids_.push_back(id);
    return id;
  }

  // A new session whose shell waits at its prompt.
  Result<Follower> openAtPrompt() {
    auto id = open();
    if (!id) return id.error();
    Follower f(rpc_, *id);
    if (auto err = f.settle()) return *err;
    return f;
  }

  kv::Err write(const std::string& id, const std::string& data) {
    auto r = rpc_.call("session.write", {{"sessionId", id}, {"data", data}});
    if (!r) return Error::plain("session.write: " + describe(r.error()));
    return std::nullopt;
  }

 private:
  Rpc& rpc_;
  const Options& opt_;
  std::string connectionId_;
  std::vector<std::string> ids_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSecondsOfSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long numberAt(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  long v = -1;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// User and system time of a process and all its threads, from /proc; -1 when unknown.
double cpuSecondsOf(const std::string& pid) {
  if (pid.empty()) return -1;
  std::ifstream f("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  // The fields after the name, from the state (field 3) on; utime and stime are fields 14 and 15.
  std::string_view rest = std::string_view(text).substr(at + 2);
  long ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    if (field >= 14) ticks += numberAt(rest);
    size_t sep = rest.find(' ');
    if (sep == std::string_view::npos) return -1;
    rest.remove_prefix(sep + 1);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return numberAt(std::string_view(line).substr(6));
  return -1;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  return 1;
}

int runBulk(Rpc& rpc, const Options& o) {
  Sessions sessions(rpc, o);
  auto opened = sessions.openAtPrompt();
  if (!opened) return fail(opened.error().text());
  Follower& f = *opened;
  const std::string id = f.id();

  // The quotes keep the echoed command line from containing the marker itself.
  const std::string command = "head -c " + o.bytes + " /dev/urandom | base64; echo KV_BULK''_END\n";
  const double cpu0 = cpuSecondsOf(o.runtimePid), self0 = cpuSecondsOfSelf();
  const auto began = Clock::now();
  if (auto err = sessions.write(id, command)) return fail(err->text());
  int64_t bytes = 0, lost = 0, reads = 0, empty = 0;
  size_t largest = 0;
  std::string tail;
  bool done = false;
  while (!done && Clock::now() - began < kBulkLimit) {
    auto c = f.next();
    if (!c) return fail(c.error().text());
    ++reads;
    bytes += static_cast<int64_t>(c->data.size());
    lost += c->lost;
    largest = std::max(largest, c->data.size());
    if (c->data.empty()) {
      ++empty;
      if (c->closed) return fail("the session closed before the marker");
      continue;
    }
    // The marker may be split between two reads: the end of the last read is searched with this one.
    const std::string marker = kBulkMarker + "\r\n";
    tail.append(c->data, 0, marker.size());
    done = tail.find(marker) != std::string::npos || c->data.find(marker) != std::string::npos;
    tail.assign(c->data, c->data.size() > marker.size() ? c->data.size() - marker.size() : 0);
  }
  const double elapsed = seconds(Clock::now() - began);
  if (!done)
    return fail("no end marker within " + std::to_string(kBulkLimit.count()) + " s; " + std::to_string(bytes) +
                " bytes read, " + std::to_string(lost) + " lost, in " + std::to_string(reads) + " reads");
  const double cpu1 = cpuSecondsOf(o.runtimePid), self1 = cpuSecondsOfSelf();
  std::printf("bulk bytes=%lld lost=%lld seconds=%.3f reads=%lld empty_reads=%lld largest_read=%zu "
              "runtime_cpu=%.2f client_cpu=%.2f\n",
              static_cast<long long>(bytes), static_cast<long long>(lost), elapsed, static_cast<long long>(reads),
              static_cast<long long>(empty), largest, cpu0 < 0 ? -1.0 : cpu1 - cpu0, self1 - self0);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

int runEcho(Rpc& rpc, const Options& o) {
  Sessions sessions(rpc, o);
  auto opened = sessions.openAtPrompt();
  if (!opened) return fail(opened.error().text());
  Follower& f = *opened;
  const std::string id = f.id();

  std::vector<double> total, writeOnly;
  int64_t polls = 0;
  for (int i = 0; i < o.keystrokes; ++i) {
    if (i > 0 && i % kKeysPerLine == 0) {
      if (auto err = sessions.write(id, "\x15")) return fail(err->text());
      if (auto err = f.settle(50ms, 5s)) return fail("after clearing the line: " + err->text());
    }
    const char key = static_cast<char>('a' + i % 26);
    const auto began = Clock::now();
    if (auto err = sessions.write(id, std::string(1, key))) return fail(err->text());
    const auto written = Clock::now();
    std::string seen;
    while (seen.find(key) == std::string::npos) {
      if (Clock::now() - began > kEchoLimit) return fail("no echo of keystroke " + std::to_string(i) + " within 2 s");
      auto c = f.next();
      if (!c) return fail(c.error().text());
      ++polls;
      seen += c->data;
    }
    total.push_back(seconds(Clock::now() - began) * 1e6);
    writeOnly.push_back(seconds(written - began) * 1e6);
  }
  if (auto err = sessions.write(id, "\x15")) return fail(err->text());
  std::printf("echo keystrokes=%d median_us=%.0f p90_us=%.0f p99_us=%.0f min_us=%.0f max_us=%.0f "
              "write_median_us=%.0f reads_per_key=%.1f\n",
              o.keystrokes, percentile(total, 0.5), percentile(total, 0.9), percentile(total, 0.99), percentile(total, 0),
              percentile(total, 1), percentile(writeOnly, 0.5), static_cast<double>(polls) / o.keystrokes);
  return 0;
}

int runMemory(Rpc& rpc, const Options& o) {
  if (o.runtimePid.empty()) return fail("memory needs --runtime-pid");
  const long before = rssKiB(o.runtimePid);
  Sessions sessions(rpc, o);
  std::vector<Follower> followers;
  for (int i = 0; i < o.sessions; ++i) {
    auto id = sessions.open();
    if (!id) return fail(id.error().text());
    followers.emplace_back(rpc, *id);
  }
  for (auto& f : followers)
    if (auto err = f.settle()) return fail(f.id() + ": " + err->text());
  std::this_thread::sleep_for(1s);
  const long idle = rssKiB(o.runtimePid);
  std::printf("memory sessions=%d before_kib=%ld idle_kib=%ld\n", o.sessions, before, idle);
  return 0;
}

std::optional<int> toCount(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  std::string keystrokes, sessions;
  std::vector<kv::FlagSpec> flags = {
      {"mode", "bulk, echo or memory", &o.mode, ""},
      {"socket", "the runtime's Unix socket", &o.socket, ""},
      {"host", "SSH server address", &o.host, "127.0.0.1"},
      {"port", "SSH server port", &o.port, ""},
      {"user", "login", &o.user, ""},
      {"key-path", "private key file of the login", &o.keyPath, ""},
      {"fingerprint", "the server's host key fingerprint to trust (SHA256:…)", &o.fingerprint, ""},
      {"runtime-pid", "the runtime's process id, for its CPU time and memory", &o.runtimePid, ""},
      {"bytes", "bulk: how much random data to encode (head -c syntax)", &o.bytes, "64M"},
      {"keystrokes", "echo: how many keystrokes to time", &keystrokes, "1000"},
      {"sessions", "memory: how many idle sessions to open", &sessions, "10"},
  };
  auto err = kv::parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags);
  auto k = toCount(keystrokes), n = toCount(sessions);
  const bool modeOk = o.mode == "bulk" || o.mode == "echo" || o.mode == "memory";
  const bool bytesOk = !o.bytes.empty() && o.bytes.find_first_not_of("0123456789KMG") == std::string::npos;
  if (err || !modeOk || !bytesOk || o.socket.empty() || o.port.empty() || o.user.empty() || o.keyPath.empty() ||
      o.fingerprint.empty() || !k || !n) {
    std::fprintf(stderr, "%s%s", err ? (err->text() + "\n").c_str() : "",
                 kv::flagSummary("session_bench", flags).c_str());
    return std::nullopt;
  }
  o.keystrokes = *k;
  o.sessions = *n;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parseOptions(argc, argv);
  if (!opt) return 2;
  Rpc rpc(opt->socket);
  if (opt->mode == "bulk") return runBulk(rpc, *opt);
  if (opt->mode == "echo") return runEcho(rpc, *opt);
  return runMemory(rpc, *opt);
}
