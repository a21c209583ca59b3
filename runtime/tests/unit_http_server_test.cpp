// The HTTP server's connection cap and its fault rule, on a socket of its own with a small cap.
#include "src/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An abstract socket address: nothing to clean up, even when the process dies.
sockaddr_un abstractAddress(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
  return addr;
}
socklen_t addressLength(const std::string& name) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int dial(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = abstractAddress(name);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addressLength(name)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a kept-alive connection; the reply as it arrived (empty when the server closed).
std::string ask(int fd, const std::string& target) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: l\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string out;
  char buf[1024];
  while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\nok") != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the server has closed its end (the read side shows the end of the stream) within
// `wait`.
bool closedByServer(int fd, std::chrono::milliseconds wait = 0ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(size_t cap) {
    kv::HttpServerSettings settings;
    settings.maxConnections = cap;
    settings.readHeaderTimeout = 60s;  // silent connections stay for the whole test
    server = std::make_unique<kv::HttpServer>(
        [this](const kv::HttpRequestHead& head, const kv::BodyReader&) {
          if (head.target == "/block") {
            std::unique_lock<std::mutex> lk(mu);
            ++blocked;
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
          }
          kv::HttpReply r;
          r.contentType = "text/plain";
          r.body = "ok";
          return r;
        },
        settings);
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = abstractAddress(name);
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), addressLength(name)), 0) << strerror(errno);
    ASSERT_EQ(listen(listenFd, 64), 0);
    serving = std::thread([this] { server->Serve(listenFd); });
  }
  void TearDown() override {
    release();
    for (int fd : clients) close(fd);
    if (server) server->Shutdown();
    if (serving.joinable()) serving.join();
    server.reset();  // waits for the connection threads
    if (listenFd >= 0) close(listenFd);
  }
  int client() {
    int fd = dial(name);
    clients.push_back(fd);
    return fd;
  }
  // Waits until the server counts `idle` idle connections (a reply reaches the client a moment
  // before its connection is idle again).
  bool waitIdle(size_t idle) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (server->Connections().idle == idle) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool waitBlocked(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return blocked == n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }

  const std::string name = "kv-http-test-" + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::unique_ptr<kv::HttpServer> server;
  int listenFd = -1;
  std::thread serving;
  std::vector<int> clients;
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool released = false;
};

bool served(const std::string& reply) { return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }

}  // namespace

TEST_F(HttpServerTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  start(3);
  int a = client(), b = client(), c = client();
  for (int fd : {a, b, c}) ASSERT_TRUE(served(ask(fd, "/")));
  ASSERT_TRUE(served(ask(a, "/")));  // a is used again: b has now been idle the longest
  ASSERT_TRUE(waitIdle(3));

  int d = client();
  EXPECT_TRUE(served(ask(d, "/"))) << "a new client at the cap is served";
  EXPECT_TRUE(closedByServer(b)) << "the connection idle the longest is closed";
  EXPECT_FALSE(closedByServer(a));
  EXPECT_FALSE(closedByServer(c));
  EXPECT_TRUE(served(ask(a, "/"))) << "the others still serve";
  EXPECT_EQ(server->Connections().open, 3u);
}

TEST_F(HttpServerTest, RequestsInProgressAreNeverClosedForRoom) {
  start(2);
  int busy = client(), idle = client();
  ASSERT_TRUE(served(ask(idle, "/")));
  std::string blockedReply;
  std::thread waiter([&] { blockedReply = ask(busy, "/block"); });
  ASSERT_TRUE(waitBlocked(1));
  ASSERT_TRUE(waitIdle(1));

  int next = client();
  EXPECT_TRUE(served(ask(next, "/")));
  EXPECT_TRUE(closedByServer(idle));

  // Both in requests: no room, the newcomer is closed unserved.
  std::string secondReply;
  std::thread waiter2([&] { secondReply = ask(next, "/block"); });
  ASSERT_TRUE(waitBlocked(2));
  int refused = client();
  EXPECT_EQ(ask(refused, "/"), "");

  release();
  waiter.join();
  waiter2.join();
  EXPECT_TRUE(served(blockedReply)) << "the request in progress finished";
  EXPECT_TRUE(served(secondReply));
}

TEST_F(HttpServerTest, SilentNewConnectionsDoNotKeepOutALaterClient) {
  start(3);
  // Connections that never send a byte fill the cap; the header time is far away.
  int s1 = client(), s2 = client(), s3 = client();
  ASSERT_TRUE(waitIdle(3));
  int late = client();
  EXPECT_TRUE(served(ask(late, "/")));
  EXPECT_TRUE(closedByServer(s1)) << "the oldest silent connection made room";
  EXPECT_FALSE(closedByServer(s2));
  EXPECT_FALSE(closedByServer(s3));
  ASSERT_TRUE(waitIdle(3));  // late, too, waits for its next request now
  // A second burst replaces the rest, and the client after it is still served.
  for (int i = 0; i < 5; ++i) client();
  EXPECT_TRUE(closedByServer(s2, 10s));
  EXPECT_TRUE(closedByServer(s3, 10s));
  EXPECT_TRUE(closedByServer(late, 10s));
  int later = client();
  EXPECT_TRUE(served(ask(later, "/")));
}

// A handler that throws is a bug in the service: the process ends, the fault's text on stderr.
void serveOneThrowingRequest(const std::string& name) {
  auto* server = new kv::HttpServer(
      [](const kv::HttpRequestHead&, const kv::BodyReader&) -> kv::HttpReply { throw std::runtime_error("handler bug"); });
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = abstractAddress(name);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), addressLength(name)) != 0 || listen(listenFd, 8) != 0) return;
  std::thread([server, listenFd] { server->Serve(listenFd); }).detach();
  int fd = dial(name);
  ask(fd, "/");
  std::this_thread::sleep_for(20s);  // the process should be gone long before
}

TEST(HttpServerDeathTest, AHandlerThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(serveOneThrowingRequest("kv-http-death-" + std::to_string(getpid())),
               "Kestrelvane runtime: fatal fault while serving a request: handler bug");
}
