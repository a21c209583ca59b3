// mcp_roundtrip_bench: latency of one runtime call through kestrelvane-mcp beside the same call
// made directly. Prints one line per client: calls, median and p99 in microseconds (and, for the
// MCP server, its resident memory at the end).
//
//   mcp_roundtrip_bench --mcp PATH --socket SOCKET [--calls 1000] [--block 100]
//
// "direct" is connection.list as actor "mcp" on one kept-alive socket connection, "mcp" tools/call
// connections_list through the program's standard input and output. The two take turns in blocks
// of --block calls each, so that a change in the machine's speed during the run (a virtual
// machine's processor can run the same code at half its speed for seconds at a time) falls on
// both alike; a block of --calls or more times one client after the other.
#include "base/flags.hpp"
#include "platform/socket_http_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* mode, std::vector<double> us, const std::string& extra) {
  std::sort(us.begin(), us.end());
  double median = us[us.size() / 2];
  double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  std::printf("%s calls=%zu median_us=%.1f p99_us=%.1f%s\n", mode, us.size(), median, p99, extra.c_str());
}

std::string rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) {
      line.erase(0, 6);
      line.erase(0, line.find_first_not_of(" \t"));
      return line.substr(0, line.find(' '));
    }
  return "?";
}

// The program on two pipes; lines in, lines out.
struct Program {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  bool start(const std::string& bin, const std::string& socket) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      execl(bin.c_str(), bin.c_str(), "--socket", socket.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
    return pid > 0;
  }
  bool send(const std::string& line) {
    std::string s = line + "\n";
    for (size_t off = 0; off < s.size();) {
      ssize_t n = write(in, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool receive(std::string& line) {
    size_t lf;
    while ((lf = buf.find('\n')) == std::string::npos) {
      char chunk[65536];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    line = buf.substr(0, lf);
    buf.erase(0, lf + 1);
    return true;
  }
  void stop() {
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// The MCP server, initialised and ready for tool calls.
struct McpClient {
  Program p;
  std::string line;
  int id = 0;

  bool start(const std::string& bin, const std::string& socket) {
    if (!p.start(bin, socket) ||
        !p.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})") ||
        !p.receive(line) || !p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
      std::fprintf(stderr, "mcp_roundtrip_bench: the program did not start\n");
      return false;
    }
    return true;
  }
  bool call() {
    ++id;
    if (!p.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"connections_list","arguments":{}}})") ||
        !p.receive(line) || line.find("\"isError\":false") == std::string::npos) {
      std::fprintf(stderr, "mcp_roundtrip_bench: call %d failed: %.300s\n", id, line.c_str());
      return false;
    }
    return true;
  }
};

// connection.list on one kept-alive connection, through the socket client of kv_platform.
struct DirectClient {
  static constexpr kv::HttpLimits kLimits{.maxHeadBytes = 16 * 1024, .maxBodyBytes = 16 * 1024 * 1024};
  kv::HttpConnectionPool pool;
  std::string body;

  explicit DirectClient(const std::string& socket)
      : pool([socket](Clock::time_point deadline) { return kv::DialPrivateSocket(socket, deadline); }, 1,
             std::chrono::hours(24), false) {}
  bool call() {
    auto sent = pool.send({.method = "POST",
                           .target = "/rpc",
                           .fields = "Host: localhost\r\nX-Pelkin-Actor: mcp\r\n"
                                     "X-Pelkin-Client: mcp-00000000000000000000000000000000\r\n"
                                     "Content-Type: application/json\r\n",
                           .body = R"({"method":"connection.list","params":{}})"},
                          kLimits, Clock::now() + std::chrono::seconds(5));
    body = std::move(sent.response.body);
    if (sent.refused || !sent.response.ok() || sent.response.status != 200 || body.rfind("{\"result\":", 0) != 0) {
      std::fprintf(stderr, "mcp_roundtrip_bench: direct call failed: %.300s\n", body.c_str());
      return false;
    }
    return true;
  }
};

// Times `n` calls of `client`, appending each call's microseconds to `us`.
template <class Client>
bool timeBlock(Client& client, int n, std::vector<double>& us) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!client.call()) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return true;
}

int run(const std::string& bin, const std::string& socket, int calls, int block) {
  McpClient mcp;
  if (!mcp.start(bin, socket)) return 1;
  DirectClient direct(socket);
  std::vector<double> directUs, mcpUs;
  for (int done = 0; done < calls; done += block) {
    const int n = std::min(block, calls - done);
    if (!timeBlock(direct, n, directUs) || !timeBlock(mcp, n, mcpUs)) return 1;
  }
  std::string rss = rssKiB(mcp.p.pid);
  mcp.p.stop();
  report("direct", directUs, " reply_bytes=" + std::to_string(direct.body.size()));
  report("mcp", mcpUs, " rss_kib=" + rss + " reply_bytes=" + std::to_string(mcp.line.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mcp, socket, calls, block;
  const std::vector<kv::FlagSpec> flags = {
      {"mcp", "path of kestrelvane-mcp", &mcp, ""},
      {"socket", "the runtime's socket", &socket, ""},
      {"calls", "calls to time for each client", &calls, "1000"},
      {"block", "calls of one client before the other's turn", &block, "100"},
  };
  if (auto err = kv::parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags)) {
    std::fprintf(stderr, "%s\n%s", err->text().c_str(), kv::flagSummary("mcp_roundtrip_bench", flags).c_str());
    return 2;
  }
  return run(mcp, socket, std::max(1, std::atoi(calls.c_str())), std::max(1, std::atoi(block.c_str())));
}
