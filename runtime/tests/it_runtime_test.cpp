// The runtime as its clients see it: started as a program, spoken to with curl over its socket.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace kvtest;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type and keeps the permission, setuid, setgid and sticky bits. A path that cannot be
// examined gives 0, which can never equal the 0600 or 0700 the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A link whose target is gone still counts as existing, because lstat does not follow it.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The leading line break ties the match to the start of a header line, so the name cannot match
// inside another header's value. The comparison is case-sensitive. An absent header gives an empty
// string.
std::string headerValue(const HttpAnswer& a, const std::string& name) {
  auto pos = a.headers.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "";
  // Steps over the line break, the name and the colon with its space: for "cache-control" that is
  // 13 + 4 = 17 characters.
  pos += name.size() + 4;
  // If no line break follows, find returns npos and the huge length is clipped by substr, so the
  // value runs to the end of the headers.
  return a.headers.substr(pos, a.headers.find("\r\n", pos) - pos);
}

// A raw connection to the socket, for requests that curl will not send.
int dialRaw(const std::string& path) {
  // Close-on-exec keeps the descriptor out of the programs the tests start. A copy held by a child
  // would keep the connection open after close here.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, and copying at most one byte less than the array leaves the path
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes; returns what arrived.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. The
  // socket option bounds each read by itself, so the limit is the longest silence tolerated, and
  // it starts anew whenever bytes arrive.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream, timeout and error all end the loop alike. A caller that must know whether the
    // peer really closed has to measure the time as well.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// gtest builds a new fixture object for each test, so every test gets its own data folder and its
// own runtime process. A test may therefore freeze, interrupt or shut down the runtime without
// disturbing the others.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::make_unique<RuntimeProcess>(tmp / "data");
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the runtime
    // without checking for it again.
    ASSERT_TRUE(rt->waitReady()) << rt->child().stderrText();
  }
  HttpAnswer call(const std::string& actor, const std::string& body) { return rpc(rt->socket(), actor, body); }

  // Declared before rt because members are destroyed in reverse order: the process object goes
  // first, while the folder it works in is still held.
  TempDir tmp;
  std::unique_ptr<RuntimeProcess> rt;
};

}  // namespace

// Runs the program once per argument list and compares exit status and output. The cases pin down
// that "--version" counts only as the first argument: after "status" it gives the usage text, and
// after "serve" it is an undefined flag. Options are accepted with one dash or two, and with the
// value attached by an equals sign.
TEST(RuntimeCommandLine, VersionUsageAndBadOptions) {
  TempDir tmp;
  // Standard output is compared whole, while standard error need only contain errContains.
  struct Case { std::vector<std::string> args; int status; std::string out; std::string errContains; } cases[] = {
      {{"version", "whatever"}, 0, "0.1.17\n", ""},
      {{"--version"}, 0, "0.1.17\n", ""},
      {{}, 1, "", "Kestrelvane runtime: usage: kestrelvane-runtime serve --socket <path> --data-dir <dir>\n"},
      {{"status", "--version"}, 1, "", "Kestrelvane runtime: usage: kestrelvane-runtime serve"},
      {{"serve", "--version"}, 1, "", "Kestrelvane runtime: flag provided but not defined: -version\n"},
      {{"serve", "-h"}, 1, "", "Private runtime data directory"},
      {{"serve", "--data-dir"}, 1, "", "Kestrelvane runtime: flag needs an argument: -data-dir\n"},
      {{"serve", "--data-dir", "relative/data"}, 1, "", "Kestrelvane runtime: data-dir must be an absolute path\n"},
      {{"serve", "-data-dir=relative"}, 1, "", "Kestrelvane runtime: data-dir must be an absolute path\n"},
      {{"serve", "--socket", "/tmp/elsewhere.sock", "--data-dir", tmp / "d"}, 1, "",
       "Kestrelvane runtime: runtime pipe must belong to the current user\n"},
      {{"serve", "--socket", testSocket("x") + ".bad", "--data-dir", tmp / "d"}, 1, "",
       "Kestrelvane runtime: invalid runtime pipe suffix\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {runtimeBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    // The label for failure messages holds at most the first two arguments, which do not tell
    // every case apart.
    std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    // An empty errContains is found at position 0 of any text, so the version cases make no demand
    // on standard error.
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << what << ": " << r.err;
  }
  // The two cases with a refused socket name this folder as their data directory, so it shows that
  // the socket path is judged before anything is made on disk.
  EXPECT_FALSE(exists(tmp / "d")) << "a refused start must create nothing";
  // Looked up from the test's working directory. It covers both relative cases, since
  // "relative/data" could not be created without its parent.
  EXPECT_FALSE(exists("relative"));
}

// Compares the health answer byte for byte, then the permissions of what the runtime created at
// start, then the requests the router must not accept.
TEST_F(RuntimeTest, HealthAndPrivateFiles) {
  auto a = parseCurlOutput(curl(rt->socket(), {"http://l/health"}).out);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"protocolVersion":1,"version":"0.1.17"})");
  EXPECT_EQ(headerValue(a, "content-type"), "application/json");
  EXPECT_EQ(headerValue(a, "cache-control"), "no-store");
  // The exact length of the body above. A version text of another length changes this number too.
  EXPECT_EQ(headerValue(a, "content-length"), "50");
  // The socket and the lock file are open to their owner only, and so are the two folders. Any
  // extra bit for group or others makes the comparison fail.
  EXPECT_EQ(modeOf(rt->socket()), 0600u);
  EXPECT_EQ(modeOf(rt->dataDir()), 0700u);
  EXPECT_EQ(modeOf(rt->dataDir() + "/keys"), 0700u);
  EXPECT_EQ(modeOf(rt->dataDir() + "/runtime.lock"), 0600u);

  // A known path with the wrong method gets the same 404 as an unknown path, not a 405. Paths are
  // case-sensitive, and a trailing slash makes a different path.
  struct Case { std::vector<std::string> args; } notFound[] = {
      {{"-X", "POST", "http://l/health"}}, {{"-I", "http://l/health"}}, {{"http://l/rpc"}},
      {{"http://l/Health"}}, {{"-X", "POST", "http://l/rpc/"}},
  };
  for (auto& c : notFound) {
    auto r = parseCurlOutput(curl(rt->socket(), c.args).out);
    EXPECT_EQ(r.status, 404) << c.args[0];
    // "-I" sends a HEAD request, whose answer carries no body to compare.
    if (c.args[0] != "-I") {
      EXPECT_EQ(r.body, "404 page not found\n") << c.args[0];
    }
  }
}

// The query is cut off before the percent escapes are decoded. "/%68ealth" thus becomes "/health"
// and is served, while "/health%3Fx=1" decodes to a path that contains a question mark and gets
// 404.
TEST_F(RuntimeTest, RoutesOnTheDecodedPathWithoutItsQuery) {
  const std::string health = R"({"ok":true,"protocolVersion":1,"version":"0.1.17"})";
  const std::string served = R"({"result":[]})";
  const std::string notFound = "404 page not found\n";
  const std::string bad = "400 Bad Request";
  // Three outcomes are told apart: a route that exists, a well-formed target without a route
  // (404), and a target that cannot be parsed, such as a broken escape or a path without its
  // leading slash (400). In a full URL the host plays no part, so "elsewhere" is served like "l".
  struct Case { std::string method, target; int status; std::string body; } cases[] = {
      {"GET", "/health?x=1", 200, health},
      {"GET", "/health?", 200, health},
      {"GET", "/%68ealth", 200, health},
      {"GET", "http://l/health", 200, health},
      {"GET", "http://elsewhere/health?x=1", 200, health},
      {"POST", "/rpc?x=1", 200, served},
      {"POST", "/rp%63", 200, served},
      {"POST", "http://l/rpc", 200, served},
      {"GET", "/Health", 404, notFound},
      {"POST", "/RPC", 404, notFound},
      {"GET", "/health/", 404, notFound},
      {"GET", "/health#x", 404, notFound},
      {"GET", "//l/health", 404, notFound},
      {"GET", "/health%3Fx=1", 404, notFound},
      {"GET", "/%zz", 400, bad},
      {"GET", "health", 400, bad},
  };
  for (auto& c : cases) {
    // With --request-target curl puts the text into the request line as it stands. Given as an
    // ordinary URL, "#x" would be dropped as a fragment before sending.
    std::vector<std::string> args = {"-X", c.method, "--request-target", c.target};
    // A POST carries a valid actor and call, so that a correctly routed one yields the empty
    // session list and not a refusal from the RPC layer.
    if (c.method == "POST")
      args.insert(args.end(), {"-H", "X-Pelkin-Actor: human", "--data-binary", R"({"method":"session.list"})"});
    args.push_back("http://l/");
    auto a = parseCurlOutput(curl(rt->socket(), args).out);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

// Sends heads of exactly 8192 and 8193 bytes, whole and in pieces, with the weight in the padding
// header or in the request line. The limit must fall on the same byte in each arrangement.
TEST_F(RuntimeTest, HeaderBlockOfAtMost8192BytesFromTheRequestLine) {
  // The head counted whole: request line, header lines and the blank line after them.
  auto head = [](const std::string& line, size_t bytes, const std::string& more = "") {
    // "Connection: close" asks the server to hang up after its answer, so readUntilClosed need not
    // wait out its time limit.
    std::string h = line + "Host: l\r\nConnection: close\r\n" + more + "X-Pad: ";
    // Pads the head to exactly `bytes`; the 4 stands for the two line breaks at the end. For the
    // plain health request h has 57 bytes, so 8192 - 57 - 4 = 8131 padding characters follow. The
    // fixed part plus 4 must not exceed `bytes`, or the unsigned subtraction wraps around.
    return h + std::string(bytes - h.size() - 4, 'p') + "\r\n\r\n";
  };
  const std::string body = R"({"method":"session.list"})";
  const std::string rpcHeaders = "X-Pelkin-Actor: human\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // This line takes 8023 bytes, so with the other headers and 130 bytes of padding it still fits
  // into 8192.
  const std::string longLine = "GET /health?" + std::string(8000, 'q') + " HTTP/1.1\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n", tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  const std::string health = R"("ok":true)", served = R"({"result":[]})", refused = "431 Request Header Fields Too Large";
  // `pieces` is the number of sends a request is split into. `status` must open the reply, and
  // `body` may stand anywhere in it.
  struct Case { std::string request; size_t pieces; std::string status, body; } cases[] = {
      {head("GET /health HTTP/1.1\r\n", 8192), 1, ok, health},
      {head("GET /health HTTP/1.1\r\n", 8193), 1, tooLarge, refused},
      {head("GET /health HTTP/1.1\r\n", 8192), 9, ok, health},
      {head("GET /health HTTP/1.1\r\n", 8193), 9, tooLarge, refused},
      {head(longLine, 8192), 1, ok, health},
      {head(longLine, 8193), 1, tooLarge, refused},
      {"GET /health?" + std::string(8200, 'q') + " HTTP/1.1\r\nHost: l\r\n\r\n", 1, tooLarge, refused},
      // The body that follows the head is not part of it.
      {head("POST /rpc HTTP/1.1\r\n", 8192, rpcHeaders) + body, 1, ok, served},
      {head("POST /rpc HTTP/1.1\r\n", 8193, rpcHeaders) + body, 1, tooLarge, refused},
  };
  for (auto& c : cases) {
    const std::string what = c.request.substr(0, 12) + " of " + std::to_string(c.request.size()) + " bytes in " +
                             std::to_string(c.pieces) + " pieces";
    int fd = dialRaw(rt->socket());
    ASSERT_GE(fd, 0);
    // In pieces, so that the head arrives over several reads. The server may answer 431 and
    // close before the last byte is sent.
    const size_t step = (c.request.size() + c.pieces - 1) / c.pieces;
    // The step is rounded up so that no more than `pieces` sends are needed: 8192 bytes in 9
    // pieces gives 911, that is eight pieces of 911 bytes and a last one of 904, which substr
    // clips.
    for (size_t at = 0; at < c.request.size(); at += step) {
      auto piece = c.request.substr(at, step);
      // Without MSG_NOSIGNAL, sending to a connection the server has already closed would raise
      // SIGPIPE and end the test program. A short or failed send only stops the sending; the reply
      // is still read and checked.
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      // Without the pause the kernel could hand several pieces to the server in one read.
      if (c.pieces > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply = readUntilClosed(fd, std::chrono::seconds(10));
    close(fd);
    EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << what;
    EXPECT_NE(reply.find(c.body), std::string::npos) << what << ": " << reply.substr(0, 300);
  }
}

// Refusals travel inside an ordinary answer: the HTTP status stays 200 and the error is in the
// JSON body. The cases cover the actor header, the size and syntax of the body, the method lookup
// and what the "mcp" actor may call.
TEST_F(RuntimeTest, RpcEnvelopeRefusals) {
  const std::string forbidden = R"({"error":{"code":"FORBIDDEN","message":"An explicit local actor is required"}})";
  const std::string invalid = R"({"error":{"code":"INVALID_REQUEST","message":"Invalid JSON request"}})";
  std::string big = R"({"method":"session.list","params":")" + std::string(3 * 1024 * 1024, 'a') + "\"}";
  // Cuts inside the long string. With the closing characters appended again the text is
  // well-formed JSON of 3 MiB + 3 bytes, so it is refused for its size and not for its syntax.
  big.erase(3 * 1024 * 1024 + 1);  // a first value of 3 MiB + 1 bytes cannot end within the limit
  big += "\"}";
  std::string exact = R"({"method":"session.list","x":")";
  // Fills the body to exactly 3 MiB, the largest accepted: 30 bytes of opening, 3145696 letters
  // and 2 closing characters make 3145728.
  exact += std::string(3 * 1024 * 1024 - exact.size() - 2, 'b') + "\"}";
  // Only the first JSON value is read, so bytes after it do no harm, but a byte order mark before
  // it does. A bare null passes as a request without a method. For "mcp" the exposure check comes
  // before the lookup: "nope" is FORBIDDEN there and METHOD_NOT_FOUND for "human".
  struct Case { std::string actor; std::string body; std::string want; } cases[] = {
      {"", R"({"method":"session.list"})", forbidden},
      {"Human", R"({"method":"session.list"})", forbidden},
      {"human", "", invalid},
      {"human", R"({"method":5})", invalid},
      {"human", R"([1,2])", invalid},
      {"human", R"({"method":"session.list")", invalid},
      {"human", big, invalid},
      {"human", std::string(100000, '['), invalid},
      {"human", exact, R"({"result":[]})"},
      {"human", R"({"method":"session.list"} trailing bytes)", R"({"result":[]})"},
      {"human", "\xEF\xBB\xBF" R"({"method":"session.list"})", invalid},
      {"human", "null", R"({"error":{"code":"METHOD_NOT_FOUND","message":"Unknown method"}})"},
      {"human", R"({"method":"nope"})", R"({"error":{"code":"METHOD_NOT_FOUND","message":"Unknown method"}})"},
      {"human", R"({"method":"cloud.nothing"})",
       R"({"error":{"code":"METHOD_NOT_FOUND","message":"Unknown cloud method"}})"},
      {"mcp", R"({"method":"key.list"})",
       R"({"error":{"code":"FORBIDDEN","message":"This method is not exposed to MCP"}})"},
      {"mcp", R"({"method":"nope"})",
       R"({"error":{"code":"FORBIDDEN","message":"This method is not exposed to MCP"}})"},
      {"mcp", R"({"method":"update.prepare"})",
       R"({"error":{"code":"FORBIDDEN","message":"This action is available only in the Kestrelvane app"}})"},
      {"mcp", R"({"method":"session.list","params":7})", R"({"result":[]})"},
      {"human", R"({"method":"operation.list","params":{"includeOutput":"yes"}})",
       R"({"error":{"code":"INVALID_PARAMS","message":"Invalid request parameters"}})"},
      {"human", R"({"method":"key.list","params":null})", R"({"result":[]})"},
  };
  for (auto& c : cases) {
    auto a = call(c.actor, c.body);
    std::string what = c.actor + " " + c.body.substr(0, 60);
    EXPECT_EQ(a.status, 200) << what;
    // Compared as text, so the order of the JSON members and the absence of spaces count as well.
    EXPECT_EQ(a.body, c.want) << what;
    EXPECT_EQ(headerValue(a, "cache-control"), "no-store") << what;
    EXPECT_EQ(headerValue(a, "content-type"), "application/json") << what;
    EXPECT_EQ(headerValue(a, "content-length"), std::to_string(a.body.size())) << what;
  }
  EXPECT_TRUE(rt->waitReady()) << "the service survived every refusal";
}

// The body is a little over 2 MiB, below the 3 MiB limit on requests, so the only thing special
// about it is the interim answer it needs.
TEST_F(RuntimeTest, LargeBodiesGetContinueAndKeepAliveWorks) {
  // curl sends "Expect: 100-continue" for bodies above about 1 MB and waits for the interim answer.
  std::string body = R"({"method":"session.list","params":{},"pad":")" + std::string(2 * 1024 * 1024, 'p') + "\"}";
  // Goes through a file because Linux does not accept a single command-line argument of this size.
  writeFile(tmp / "big.json", body);
  // By default curl sends the body after one second even without an interim answer. The longer
  // timeout leaves the server ample time to give it.
  auto raw = curl(rt->socket(), {"-X", "POST", "-H", "X-Pelkin-Actor: human", "-H", "Expect: 100-continue",
                                 "--expect100-timeout", "30", "--data-binary", "@" + (tmp / "big.json"),
                                 "http://l/rpc"});
  EXPECT_NE(raw.out.find("HTTP/1.1 100 Continue"), std::string::npos) << raw.out.substr(0, 200);
  EXPECT_EQ(parseCurlOutput(raw.out).body, R"({"result":[]})");

  // Two requests on one kept-alive connection.
  auto two = curl(rt->socket(), {"-v", "http://l/health", "http://l/health"});
  // curl reports the reuse of a connection in its verbose notes on standard error, so the check
  // depends on curl's wording.
  EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;
}

TEST_F(RuntimeTest, SlowAndBrokenRequestsDoNotBlockOthers) {
  // Stays open with an unfinished head until the end of the test, so the garbage request and the
  // health check below are both handled while it is pending.
  int slow = dialRaw(rt->socket());
  ASSERT_GE(slow, 0);
  ASSERT_GT(write(slow, "POST /rpc HTTP/1.1\r\nHost: l\r\n", 30), 0);  // headers never finish
  int garbage = dialRaw(rt->socket());
  ASSERT_GT(write(garbage, "NOT HTTP AT ALL\r\n\r\n", 19), 0);
  EXPECT_NE(readUntilClosed(garbage, std::chrono::seconds(5)).find("400 Bad Request"), std::string::npos);
  close(garbage);

  auto a = parseCurlOutput(curl(rt->socket(), {"http://l/health"}).out);
  EXPECT_EQ(a.status, 200) << "a stalled request must not block other connections";

  // The stalled one is cut off by the header limit without a JSON reply.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntilClosed(slow, std::chrono::seconds(15)), "");
  // readUntilClosed returns an empty text both when the server hangs up and when its own 15
  // seconds run out. Staying under 8 seconds shows that it was the server that ended the
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  close(slow);
  // Nothing was left behind in the data folder.
  auto listing = run({"ls", "-A", rt->dataDir()});
  // "ls -A" shows hidden names too, so a leftover temporary file would appear here.
  EXPECT_EQ(listing.out, "keys\nruntime.lock\n");
}

TEST_F(RuntimeTest, SecondServeOnTheSameDataFolderIsRefused) {
  // Has a socket path of its own, so only the shared data folder can be the reason for the
  // refusal.
  auto second = run({runtimeBinary(), "serve", "--socket", testSocket("second"), "--data-dir", rt->dataDir()},
                    std::chrono::seconds(10));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Kestrelvane runtime: a Kestrelvane runtime already owns this data directory\n");
  EXPECT_TRUE(rt->waitReady());

  // Another data folder on the same live socket: the socket is refused, the first keeps serving.
  TempDir other;
  // The reverse case: a fresh data folder, so the lock cannot be what stops it, and only the live
  // socket remains.
  auto third = run({runtimeBinary(), "serve", "--socket", rt->socket(), "--data-dir", other / "d"},
                   std::chrono::seconds(10));
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("already in use"), std::string::npos) << "[" << third.err << "]";
  EXPECT_TRUE(rt->waitReady());
}

// Walks through the whole exchange: prepare freezes the runtime and hands out a token, cancel with
// that token thaws it, and a second prepare followed by shutdown ends the process.
TEST_F(RuntimeTest, UpdateHandshakeFreezesThenShutsDown) {
  auto prep = call("human", R"({"method":"update.prepare","params":{}})");
  auto pos = prep.body.find("\"token\":\"update_");
  ASSERT_NE(pos, std::string::npos) << prep.body;
  // Skips the 9 characters of "token":" and takes 31: the 7 of "update_" and 24 more.
  std::string token = prep.body.substr(pos + 9, 31);
  // While an update is prepared, even a harmless listing is refused, and a second prepare gets an
  // error code of its own.
  EXPECT_EQ(call("human", R"({"method":"session.list"})").body,
            R"({"error":{"code":"UPDATE_IN_PROGRESS","message":"An application update is being installed; try again after restart"}})");
  EXPECT_EQ(call("human", R"({"method":"update.prepare"})").body,
            R"({"error":{"code":"UPDATE_BUSY","message":"An update is already being prepared"}})");
  // A token that was not issued is refused and leaves the preparation standing: the real token
  // still cancels it in the next call.
  EXPECT_EQ(call("human", R"({"method":"update.cancel","params":{"token":"update_000000000000000000000000"}})").body,
            R"({"error":{"code":"UPDATE_TOKEN","message":"The update preparation expired; try again"}})");
  EXPECT_EQ(call("human", R"({"method":"update.cancel","params":{"token":")" + token + "\"}}").body,
            R"({"result":{"ok":true}})");
  EXPECT_EQ(call("human", R"({"method":"session.list"})").body, R"({"result":[]})");

  // Preparing again works only because the cancel released the first preparation. The token is
  // read anew from this reply.
  prep = call("human", R"({"method":"update.prepare"})");
  token = prep.body.substr(prep.body.find("\"token\":\"") + 9, 31);
  auto t0 = std::chrono::steady_clock::now();
  // The reply must reach the client before the process ends, so its body is checked first and the
  // exit status after it.
  auto down = call("human", R"({"method":"update.shutdown","params":{"token":")" + token + "\"}}");
  EXPECT_EQ(down.body, R"({"result":{"ok":true}})");
  EXPECT_EQ(rt->child().wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(exists(rt->socket())) << "the socket is removed at exit";
}

TEST_F(RuntimeTest, InterruptWhileIdleExitsCleanly) {
  rt->child().signal(SIGINT);
  EXPECT_EQ(rt->child().wait(std::chrono::seconds(6)), 0);
  EXPECT_FALSE(exists(rt->socket()));
  // Opened without O_CREAT, so this fails if the runtime removed its lock file on exit.
  int fd = open((rt->dataDir() + "/runtime.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "runtime.lock stays in the data folder";
  // LOCK_NB makes a lock that is still held show up as an error at once, where a plain request
  // would wait.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is released";
  close(fd);
}

// First takes over a socket path left behind by a dead listener, then calls in as another user.
// The second half is skipped unless the test runs as root.
TEST(RuntimeSocket, StaleSocketIsReplacedAndForeignPeersAreClosed) {
  TempDir tmp;
  const std::string sock = testSocket("stale");
  {
    // Leave a socket file with nobody listening behind it.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // bind does not create folders, so the one that holds the socket must exist first.
    run({"mkdir", "-p", "-m", "700", sock.substr(0, sock.rfind('/'))});
    // bind creates the socket file and close does not remove it. As listen is never called, the
    // path exists but refuses connections.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  RuntimeProcess rt(tmp / "data", sock);
  // Becoming ready on the same path shows that the stale file did not stop the start.
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();

  if (geteuid() != 0) GTEST_SKIP() << "needs root to call in as another user";
  // Another user who may pass the folder and socket modes (DAC override) is still turned away
  // by the service itself.
  auto foreign = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
                      "--ambient-caps=+dac_override", "curl", "-s", "-m", "5", "--unix-socket", sock,
                      "http://l/health"});
  EXPECT_NE(foreign.status, 0);
  // Together with the failed status this shows that the connection ended without a single byte of
  // answer, not even an HTTP error.
  EXPECT_EQ(foreign.out, "");
  EXPECT_TRUE(rt.waitReady());
}
