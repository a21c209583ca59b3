// The runtime's connection cap as its clients meet it: idle kept-alive connections never lock a
// new client out.
#include "base/json.hpp"
#include "platform/socket_http.hpp"
#include "support/process.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace kvtest;

namespace {

constexpr size_t kCap = 1024;  // the runtime's connection cap

int dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// GET /health on a kept-alive connection; true when the health record came back.
bool askHealth(int fd) {
  auto r = kv::exchangeHTTP(fd, {.method = "GET", .target = "/health", .fields = "Host: l\r\n"}, {},
                            std::chrono::steady_clock::now() + std::chrono::seconds(20));
  return r.ok() && r.status == 200 && r.keepAlive && r.body.find("\"version\":\"0.1.17\"}") != std::string::npos;
}

bool closedByServer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Sets this process's soft descriptor limit for its lifetime, restoring the old one after.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = std::min(soft, lim.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur == soft;
  }
  ~SoftFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

}  // namespace

TEST(RuntimeConnections, IdleKeepAliveClientsAtTheCapDoNotLockOutNewOnes) {
  const rlim_t ours = 2 * kCap + 256;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < ours) GTEST_SKIP() << "needs a hard descriptor limit of " << ours;

  TempDir tmp;
  std::unique_ptr<RuntimeProcess> rt;
  {
    // Started with the usual soft limit: the runtime has to find room for its cap itself.
    SoftFileLimit usual(1024);
    ASSERT_TRUE(usual.ok());
    rt = std::make_unique<RuntimeProcess>(tmp / "data");
  }
  SoftFileLimit room(ours);
  ASSERT_TRUE(room.ok());
  ASSERT_TRUE(rt->waitReady()) << rt->child().stderrText();

  Fds idle;
  for (size_t i = 0; i < kCap; ++i) {
    int fd = dial(rt->socket());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
    ASSERT_TRUE(askHealth(fd)) << "connection " << i;
  }

  size_t dropped = 0;
  for (int fd : idle.fds) dropped += closedByServer(fd, 0);
  EXPECT_EQ(dropped, 0u) << "the runtime has descriptors for its whole cap";

  auto a = parseCurlOutput(curl(rt->socket(), {"http://l/health"}).out);
  EXPECT_EQ(a.status, 200) << "a new client beside " << kCap << " idle ones";
  EXPECT_TRUE(closedByServer(idle.fds.front(), 10000)) << "the one idle the longest made room";
  EXPECT_FALSE(closedByServer(idle.fds.back(), 0));
  EXPECT_TRUE(askHealth(idle.fds.back())) << "the others still serve";

  // A burst of connections that send nothing fills the cap again; a client after it is served.
  Fds burst;
  for (size_t i = 0; i < kCap; ++i) {
    int fd = dial(rt->socket());
    ASSERT_GE(fd, 0) << "burst connection " << i;
    burst.fds.push_back(fd);
  }
  auto b = parseCurlOutput(curl(rt->socket(), {"http://l/health"}).out);
  EXPECT_EQ(b.status, 200) << "a client after a burst of " << kCap << " silent connections";
  EXPECT_TRUE(closedByServer(idle.fds.back(), 10000)) << "the burst took the idle connections' places";
  EXPECT_TRUE(rt->waitReady());
}

// Under a low hard descriptor limit the cap stays below it: more idle kept-alive clients than the
// limit allows still leave descriptors for a fresh client's save (its data file, the folder sync).
TEST(RuntimeConnections, UnderALowDescriptorLimitIdleClientsLeaveRoomForASave) {
  constexpr int kLimit = 256;
  SoftFileLimit room(4 * kLimit);  // the test's own end of each connection
  ASSERT_TRUE(room.ok());
  TempDir tmp;
  const std::string wrapper = tmp / "runtime-low-limit";
  writeFile(wrapper, "#!/bin/sh\nulimit -n " + std::to_string(kLimit) + " || exit 1\nexec '" + runtimeBinary() +
                         "' \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  RuntimeProcess rt(tmp / "data", "", wrapper);
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();

  Fds idle;
  for (int i = 0; i < kLimit + 64; ++i) {
    int fd = dial(rt.socket());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
    ASSERT_TRUE(askHealth(fd)) << "connection " << i;
  }
  auto saved = rpc(rt.socket(), "human",
                   R"({"method":"connection.upsert","params":{"name":"db","host":"db.example","user":"ops"}})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(resultOf(saved).contains("id")) << saved.body;
  EXPECT_TRUE(askHealth(idle.fds.back())) << "the latest idle client still serves";
}
