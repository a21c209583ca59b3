// The socket client of kv_platform against a scripted server in a private folder: the request as
// it is written, the framing rules its users rely on beyond the desktop's (keep-alive, a body to
// the end of the stream), and the pool's reuse of connections.
#include "platform/socket_http_pool.hpp"
#include "support/process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using kv::HttpFailure;

namespace {

// One scripted answer. The bytes go out exactly as given, so a test can send a response with no
// length, a wrong version or surplus bytes.
struct Reply {
  std::string bytes;
  bool close = false;  // close the connection after sending
};

// Serves connections, each on a thread of its own, on `dir`/s: reads each request's head and Content-Length body
// and answers what the script says for (connection number from 1, the request as read).
class ScriptedServer {
 public:
  using Script = std::function<Reply(int conn, const std::string& request)>;

  // The socket is bound and listening before the thread starts, so a client can dial as soon as
  // the constructor returns. The zeroed address and the copy of at most size minus one bytes keep
  // the path NUL-terminated.
  ScriptedServer(const std::string& dir, Script script) : path_(dir + "/s"), script_(std::move(script)) {
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
    // The dial refuses a socket that other users may reach, so the mode has to be 0600 whatever
    // the umask left.
    chmod(path_.c_str(), 0600);
    listen(listener_.get(), 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join: serve() ends only when ready() sees it, and it then
  // joins the conversations. A script that is still sleeping therefore delays the destructor until
  // it returns.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, because conversation threads may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The path is captured by value, so the returned function holds no reference to the server
  // object.
  kv::HttpConnectionPool::Dial dial() const {
    return [p = path_](Clock::time_point deadline) { return kv::DialPrivateSocket(p, deadline); };
  }

 private:
  // Waits in slices of 20 ms so that a stop is noticed even on a silent descriptor. A hang-up also
  // makes poll() return above 0; the caller's recv() then reports the end of the stream.
  bool ready(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    std::vector<std::thread> conversations;
    while (ready(listener_.get())) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // The counter is raised here, on the accepting thread, so numbers follow the order of
      // acceptance. The thread's closure owns the descriptor, which keeps it open for exactly as
      // long as the conversation needs it.
      if (fd >= 0) conversations.emplace_back([this, conn = kv::UniqueFd(fd), n = ++connections_] { converse(conn.get(), n); });
    }
    for (auto& t : conversations) t.join();
  }

  // Appends what arrives to `in`; false at the end of the stream or when the server stops.
  bool fill(int fd, std::string& in) {
    char buf[4096];
    // A stop is turned into 0 bytes, so it takes the same path as an end of stream or a failed
    // recv().
    ssize_t got = ready(fd) ? recv(fd, buf, sizeof buf, 0) : 0;
    if (got <= 0) return false;
    in.append(buf, static_cast<size_t>(got));
    return true;
  }

  // Requests and replies on one connection until either side closes it.
  void converse(int fd, int n) {
    // Kept across requests: bytes that arrive beyond one request stay here as the start of the
    // next.
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, in)) return;
      auto cl = in.find("Content-Length: ");
      // The length counts only when the field stands before the blank line; with no field, npos <
      // end is false and the request ends with its head. 16 is the length of "Content-Length: ".
      // For the body "{}" the request is end + 4 + 2 bytes long.
      size_t need = end + 4 + (cl < end ? std::strtoull(in.c_str() + cl + 16, nullptr, 10) : 0);
      while (in.size() < need)
        if (!fill(fd, in)) return;
      std::string request = in.substr(0, need);
      in.erase(0, need);
      {
        // Recorded before the reply is sent, so a client that has its response can rely on
        // requests() holding the request. The lock is released before the script runs, so a slow
        // script does not block requests().
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      Reply r = script_(n, request);
      // MSG_NOSIGNAL matters when the client has already given up, as in the deadline test: the
      // send then fails with EPIPE instead of raising SIGPIPE, which would end the whole test
      // process.
      send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
      if (r.close) return;
    }
  }

  std::string path_;
  Script script_;
  kv::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Each extra field must bring its own CRLF, since the blank line that ends the head follows
// directly.
std::string response(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}

const kv::HttpRequest kPost{.method = "POST", .target = "/rpc", .fields = "Host: h\r\nX-A: 1\r\n", .body = "{}"};
// The small body limit keeps the boundary cases short: 64 bytes pass and 65 do not.
constexpr kv::HttpLimits kLimits{.maxHeadBytes = 8 * 1024, .maxBodyBytes = 64, .bodyUntilClose = true};

Clock::time_point soon() { return Clock::now() + std::chrono::seconds(5); }

}  // namespace

// With room for 0 idle connections each send dials anew, and the second starts only after the
// first has its response, so the order of the recorded requests is fixed. Content-Length comes
// from the body, and `close` adds its field after it.
TEST(SocketHttp, WritesTheRequestAsGiven) {
  kvtest::TempDir tmp;
  ScriptedServer server(tmp.path(), [](int, const std::string&) { return Reply{response("{}"), true}; });
  kv::HttpConnectionPool pool(server.dial(), 0, std::chrono::seconds(30));
  kv::HttpRequest close = kPost;
  close.close = true;
  ASSERT_TRUE(pool.send(kPost, kLimits, soon()).response.ok());
  ASSERT_TRUE(pool.send(close, kLimits, soon()).response.ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "POST /rpc HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(seen[1], "POST /rpc HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

// The server leaves every connection open here, so only the client's reading of the response
// decides on reuse. Two sends make one connection when it was reused and two when it was not.
// Surplus bytes rule out reuse because they would be taken for the start of the next response.
TEST(SocketHttp, WhichResponsesLeaveTheConnectionForTheNextRequest) {
  struct Case {
    const char* name;
    std::string reply;
    bool reused;
  } cases[] = {
      {"HTTP/1.1", response("{}"), true},
      {"HTTP/1.1 with Connection: close", response("{}", "Connection: close\r\n"), false},
      {"HTTP/1.1 with Connection: Keep-Alive, CLOSE", response("{}", "Connection: Keep-Alive, CLOSE\r\n"), false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}", true},
      {"bytes after the body", response("{}") + "HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    kvtest::TempDir tmp;
    ScriptedServer server(tmp.path(), [&](int, const std::string&) { return Reply{c.reply}; });
    kv::HttpConnectionPool pool(server.dial(), 2, std::chrono::seconds(30));
    for (int i = 0; i < 2; ++i) {
      auto sent = pool.send(kPost, kLimits, soon());
      ASSERT_TRUE(sent.response.ok()) << c.name;
      EXPECT_EQ(sent.response.body, "{}") << c.name;
    }
    EXPECT_EQ(server.connections(), c.reused ? 1 : 2) << c.name;
  }
}

// The reply carries no Connection: close, so its head gives no hint that the server hangs up. The
// pool has to notice the closed stream itself before the second request; two connections and two
// recorded requests show that it dialled again.
TEST(SocketHttp, AConnectionTheServerClosedWhileIdleIsNotWrittenOn) {
  kvtest::TempDir tmp;
  ScriptedServer server(tmp.path(), [](int, const std::string&) { return Reply{response("{}"), true}; });
  kv::HttpConnectionPool pool(server.dial(), 2, std::chrono::seconds(30));
  ASSERT_TRUE(pool.send(kPost, kLimits, soon()).response.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's close has arrived
  auto second = pool.send(kPost, kLimits, soon());
  EXPECT_TRUE(second.response.ok()) << static_cast<int>(second.response.failure);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(SocketHttp, IdleConnectionsExpireAndAreCapped) {
  kvtest::TempDir tmp;
  ScriptedServer server(tmp.path(), [](int, const std::string&) { return Reply{response("{}")}; });
  kv::HttpConnectionPool expiring(server.dial(), 2, std::chrono::milliseconds(30));
  ASSERT_TRUE(expiring.send(kPost, kLimits, soon()).response.ok());
  // 60 ms is twice the allowed idle time of 30 ms, so the second send must dial. The pool with
  // room for no idle connection then dials for both of its sends, which brings the server's count
  // from 2 to 4.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(expiring.send(kPost, kLimits, soon()).response.ok());
  EXPECT_EQ(server.connections(), 2);
  kv::HttpConnectionPool none(server.dial(), 0, std::chrono::seconds(30));
  ASSERT_TRUE(none.send(kPost, kLimits, soon()).response.ok());
  ASSERT_TRUE(none.send(kPost, kLimits, soon()).response.ok());
  EXPECT_EQ(server.connections(), 4);
}

// A failed response must hand out no partial body, hence the empty strings. The limit applies to a
// declared length as well as to a counted one, and none of these connections may be kept, as the
// server closes each after its reply.
TEST(SocketHttp, ABodyWithoutALengthRunsToTheEndWithinTheLimit) {
  struct Case {
    const char* name;
    std::string reply;
    bool untilClose;
    HttpFailure failure;
    std::string body;
  } cases[] = {
      {"to the end", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nbad request", true, HttpFailure::kNone,
       "bad request"},
      {"at the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(64, 'a'), true, HttpFailure::kNone, std::string(64, 'a')},
      {"over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'a'), true, HttpFailure::kBodyTooLarge, ""},
      {"refused when a length is required", "HTTP/1.1 200 OK\r\n\r\n{}", false, HttpFailure::kNoLength, ""},
      {"a declared length over the limit", response(std::string(65, 'a')), true, HttpFailure::kBodyTooLarge, ""},
  };
  for (const auto& c : cases) {
    kvtest::TempDir tmp;
    ScriptedServer server(tmp.path(), [&](int, const std::string&) { return Reply{c.reply, true}; });
    kv::HttpConnectionPool pool(server.dial(), 2, std::chrono::seconds(30));
    kv::HttpLimits limits = kLimits;
    limits.bodyUntilClose = c.untilClose;
    auto sent = pool.send(kPost, limits, soon());
    EXPECT_EQ(sent.response.failure, c.failure) << c.name;
    EXPECT_EQ(sent.response.body, c.body) << c.name;
    EXPECT_FALSE(sent.response.keepAlive) << c.name;
  }
}

// The mode is widened after the server has started, so only the dial's check stands between the
// client and a working listener. The pool passes the dial's result on in `refused`.
TEST(SocketHttp, ARefusedDialWritesNothing) {
  kvtest::TempDir tmp;
  ScriptedServer server(tmp.path(), [](int, const std::string&) { return Reply{response("{}")}; });
  chmod(server.path().c_str(), 0660);
  kv::HttpConnectionPool pool(server.dial(), 2, std::chrono::seconds(30));
  auto sent = pool.send(kPost, kLimits, soon());
  ASSERT_TRUE(sent.refused);
  EXPECT_EQ(sent.refused->failed, kv::DialCheck::kOtherUserAccess);
  EXPECT_EQ(server.connections(), 0);
}

// The script answers after 400 ms and the deadline is at 150 ms. No byte of the response has
// arrived by then, so the phase is still the head. The upper bound shows that the client did not
// wait for the late reply.
TEST(SocketHttp, ASilentServerEndsTheExchangeAtTheDeadline) {
  kvtest::TempDir tmp;
  ScriptedServer server(tmp.path(), [](int, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Reply{response("{}"), true};
  });
  kv::HttpConnectionPool pool(server.dial(), 2, std::chrono::seconds(30));
  auto start = Clock::now();
  auto sent = pool.send(kPost, kLimits, start + std::chrono::milliseconds(150));
  EXPECT_EQ(sent.response.failure, HttpFailure::kTimeout);
  EXPECT_EQ(sent.response.phase, kv::HttpPhase::kHead);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
}
