// The read-only collectors and health checks against the real sshd on loopback: the figures of
// the machine itself, the listening sshd port, output bounds and time limits of readonlyExec, the
// collector lock between concurrent calls, and TLS certificates served by openssl s_server.
#include "src/health.hpp"
#include "src/metrics.hpp"
#include "src/remote_exec.hpp"
#include "src/session.hpp"
#include "src/vocabulary.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace kvtest;
using namespace std::chrono_literals;
using kv::Json;

namespace {

// Gives "" on success and "CODE text" on failure, so one comparison checks both the code and the
// message.
std::string errorOf(const kv::Result<Json>& r) { return r ? "" : r.error().toRPC().code + " " + r.error().text(); }

// A TCP socket on 127.0.0.1 and a free port. With `listening` false the port is closed again, so
// connecting to it is refused.
struct LoopbackPort {
  // The descriptor is owned by this struct, and -1 means that the destructor has nothing to close.
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back the number it chose. If either call fails, port stays 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    if (listening) {
      // The kernel completes connections for a listening socket without accept, so a client
      // connects and then waits for a TLS answer that never comes.
      listen(fd, 4);
    } else {
      // The port number is kept for building a refused address. Resetting fd stops the destructor
      // from closing the same number again, which might by then belong to another descriptor.
      close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) close(fd);
  }
  // True once a client has connected (the connection waits, never accepted, in the backlog).
  bool waitForClient(std::chrono::milliseconds limit) const {
    // A listening socket becomes readable when a connection is queued. A timeout gives 0 and a
    // failure gives -1, and both count as no client.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

// A TLS server with a fresh self-signed certificate valid for `days`.
class TlsServer {
 public:
  // A constructor has no return value, so failures are left in error; a test must check that it is
  // empty before it relies on port or expiry.
  TlsServer(const TempDir& dir, const std::string& name, int days) {
    std::string key = dir / (name + ".key"), cert = dir / (name + ".pem");
    auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", key, "-out", cert, "-days", std::to_string(days), "-subj", "/CN=127.0.0.1"});
    if (made.status != 0) {
      error = "openssl req: " + made.err;
      return;
    }
    // "notAfter=2026-12-25 20:08:37Z" -> "25.12.2026"
    auto end = run({"openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", cert});
    // After the "=" the text is "2026-12-25 20:08:37Z": positions 8, 5 and 0 give "25", "12" and
    // "2026", joined in the order in which the health message shows them.
    std::string iso = end.out.substr(end.out.find('=') + 1);
    expiry = iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
    // Port 0 lets the system choose, so several servers can run side by side; the real number has
    // to be read from what s_server prints.
    server_ = std::make_unique<Child>(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                                                "-cert", cert, "-key", key, "-www"},
                                      dir.path());
    // Tries up to 100 times with 50 ms pauses, about five seconds in total, and ends as soon as a
    // port has been read.
    for (int i = 0; i < 100 && port == 0; ++i) {
      std::string out = server_->stdoutText();
      size_t at = out.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos)
        port = std::atoi(out.c_str() + at + 17);
      else
        std::this_thread::sleep_for(50ms);
    }
    if (port == 0) error = "s_server did not start: " + server_->stderrText();
  }

  std::string error;
  std::string expiry;  // dd.mm.yyyy
  int port = 0;

 private:
  std::unique_ptr<Child> server_;
};

// The sshd fixture is shared, while the login and the sessions belong to one test. The sessions
// are assembled by hand around a real SSH client, so the collectors can be called directly and a
// test can change the session's state under them.
class Collectors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    session = open();
    ASSERT_TRUE(session);
  }
  // Closes each session that open() made, including the extra ones a test asked for.
  void TearDown() override {
    for (auto& s : opened_) s->client->close();
  }

  // Returns null when the login fails, after recording the failure. EXPECT is used because ASSERT
  // can only return from a void function, so callers have to check the pointer.
  std::shared_ptr<kv::Session> open() {
    auto c = login_.connectWithKey();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    if (!c.ok()) return nullptr;
    auto s = std::make_shared<kv::Session>();
    s->info.id = kv::newID("session_");
    s->info.status = kv::SessionStatus::Open;
    s->info.control = kv::SessionControl::Human;
    s->info.policy = kv::SessionPolicy::Ask;
    s->client = c->client;
    opened_.push_back(s);
    return s;
  }

  // Knows only the main session: the id of another one made by open() gives NOT_FOUND. The lambda
  // captures this, so it must not outlive the test object.
  kv::SessionLookup lookup() {
    return [this](const std::string& id) -> kv::Result<std::shared_ptr<kv::Session>> {
      if (id != session->info.id) return kv::RPCError{"NOT_FOUND", "Session not found", std::nullopt};
      return session;
    };
  }

  SshdFixture& f_ = SshdFixture::shared();
  // Built from f_, so it has to stay declared after it.
  FixtureLogin login_{f_};
  std::shared_ptr<kv::Session> session;

 private:
  std::vector<std::shared_ptr<kv::Session>> opened_;
};

}  // namespace

TEST_F(Collectors, MetricsReportTheServersOwnFigures) {
  auto r = kv::metrics(*session);
  ASSERT_TRUE(r) << errorOf(r);
  const Json& m = *r;
  ASSERT_EQ(m["available"], true) << m.dump();

  // The server is this machine: MemTotal of /proc/meminfo, in bytes.
  std::istringstream meminfo(readFile("/proc/meminfo"));
  // Each turn reads a key and its number, then skips the rest of the line. The loop stops at
  // "MemTotal:" with kb holding that line's figure.
  std::string key;
  double kb = 0;
  while (meminfo >> key >> kb && key != "MemTotal:") meminfo.ignore(256, '\n');
  EXPECT_EQ(m["memoryTotal"].get<double>(), kb * 1024);
  ASSERT_TRUE(m.contains("memoryUsed"));
  EXPECT_LT(m["memoryUsed"].get<double>(), m["memoryTotal"].get<double>());

  ASSERT_TRUE(m.contains("cpuPercent")) << m.dump();
  EXPECT_GE(m["cpuPercent"].get<double>(), 0.0);
  EXPECT_LE(m["cpuPercent"].get<double>(), 100.0);
  ASSERT_TRUE(m.contains("load"));
  const std::string load = m["load"];
  // Two spaces mean three load averages in one string.
  EXPECT_EQ(std::count(load.begin(), load.end(), ' '), 2) << load;
  EXPECT_GT(m["uptime"].get<double>(), 0.0);
  ASSERT_TRUE(m.contains("diskUsedPercent"));
  EXPECT_LE(m["diskUsedPercent"].get<double>(), 100.0);
  ASSERT_TRUE(m.contains("processes"));
  EXPECT_GE(m["processes"].size(), 1u);
  EXPECT_LE(m["processes"].size(), 8u);
}

TEST_F(Collectors, NetworkListsTheListeningSshdPort) {
  auto r = kv::network(*session);
  ASSERT_TRUE(r) << errorOf(r);
  ASSERT_EQ((*r)["available"], true) << r->dump();
  ASSERT_TRUE(r->contains("ports")) << r->dump();
  // The trailing space ends the port, so a search for 2222 does not match 22221.
  EXPECT_NE((*r)["ports"].get<std::string>().find("127.0.0.1:" + std::to_string(f_.port) + " "), std::string::npos)
      << (*r)["ports"];
  ASSERT_TRUE(r->contains("interfaces"));
  EXPECT_NE((*r)["interfaces"].get<std::string>().find("127.0.0.1/8"), std::string::npos);
}

TEST_F(Collectors, ReadonlyExecBoundsOutputAndReportsFailures) {
  // 3 MiB on standard output: the first MiB is kept and the command still completes.
  auto big = kv::readonlyExec(*session, "head -c 3145728 /dev/zero | tr '\\0' x; echo done >&2");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->size(), kv::kCollectorStreamBytes);

  // A failure carries the trimmed standard error and drops standard output: "partial" vanishes and
  // "  no such table \n" loses its outer blanks. With nothing on standard error the message ends
  // after the colon and space, for an exit status and for a killing signal alike.
  struct Case {
    std::string command, error;
  } cases[] = {
      {"echo partial; printf '  no such table \\n' >&2; exit 3", "Remote collector unavailable: no such table"},
      {"exit 1", "Remote collector unavailable: "},
      {"kill -KILL $$", "Remote collector unavailable: "},
  };
  for (auto& c : cases) {
    auto r = kv::readonlyExec(*session, c.command);
    ASSERT_FALSE(r) << c.command;
    EXPECT_FALSE(r.error().isRPC()) << c.command;
    EXPECT_EQ(r.error().text(), c.error) << c.command;
  }
}

TEST_F(Collectors, ReadonlyExecStopsAtItsTimeLimit) {
  auto started = std::chrono::steady_clock::now();
  // The command would take 30 seconds, so ending within 10 proves that the limit cut it short,
  // with room for a slow machine.
  auto r = kv::readonlyExec(*session, "sleep 30", 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().toRPC().code, "TIMEOUT");
  EXPECT_EQ(r.error().text(), "Remote read-only collector timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The session keeps working for the next collection.
  auto next = kv::readonlyExec(*session, "echo ok");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "ok\n");

  {
    // Once a session is set up, these tests change its info only with session->mu held.
    std::lock_guard<std::mutex> lk(session->mu);
    session->info.status = kv::SessionStatus::Closed;
  }
  // Only the status has changed and the SSH client is still connected, so the status decides. A
  // closed session is a successful result with available false, not an error.
  auto closed = kv::metrics(*session);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), R"({"available":false,"error":"The SSH session is closed"})");
}

TEST_F(Collectors, HealthTargetReachesTheProbeAsOneWord) {
  // A stand-in curl that prints its last argument; the folder must be readable by the login user.
  char dirTemplate[] = "/tmp/kv-fake-curl-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  // mkdtemp creates the folder for its owner alone (0700), hence the wider mode.
  chmod(dir.c_str(), 0755);
  writeFile(dir + "/curl", "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s' \"$last\"\n");
  chmod((dir + "/curl").c_str(), 0755);

  // Mixes both quotes, a space, command substitutions, semicolons and a backslash. If the remote
  // shell interpreted any of it, the printed text would differ or one of the files x and y would
  // appear.
  const std::string target = "https://h/a'b\"c d$(touch " + dir + "/x)`touch " + dir + "/y`;';'\\";
  // A false result means the checks were accepted, so this target does get as far as the command
  // line.
  ASSERT_FALSE(kv::validateHealthChecks({{"t", "https", target}}));
  auto out = kv::readonlyExec(*session, "PATH=" + dir + ":$PATH; export PATH; " +
                                            kv::healthCommand({{"t", "https", target}, {"u", "https", "https://x/'"}}));
  ASSERT_TRUE(out) << out.error().text();
  std::string text = *out;
  // Each output line starts with the position of the check in the list, 0 or 1, and not with its
  // id.
  EXPECT_NE(text.find("0\t" + target + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1\thttps://x/'\n"), std::string::npos) << text;
  // The server runs on this machine, so a file made by the remote shell would be visible here; a
  // nonzero result means it is absent.
  EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/y").c_str(), F_OK), 0);
  run({"rm", "-rf", dir});
}

TEST_F(Collectors, HealthJudgesCertificatesAndUnreachableTargets) {
  TempDir dir;
  TlsServer soon(dir, "soon", 10), later(dir, "later", 30);
  ASSERT_EQ(soon.error, "");
  ASSERT_EQ(later.error, "");
  LoopbackPort closed(false);
  const std::string gone = "https://127.0.0.1:" + std::to_string(closed.port) + "/health";

  Json checks = Json::array({
      {{"id", "soon"}, {"kind", "certificate"}, {"target", "https://127.0.0.1:" + std::to_string(soon.port) + "/"}},
      {{"id", "later"}, {"kind", "certificate"}, {"target", "https://127.0.0.1:" + std::to_string(later.port)}},
      {{"id", "gone-https"}, {"kind", "https"}, {"target", gone}},
      {{"id", "gone-cert"}, {"kind", "certificate"}, {"target", gone}},
  });
  auto r = kv::health(lookup(), session->info.id, checks, kv::Actor::Human, "");
  ASSERT_TRUE(r) << errorOf(r);
  const Json& got = (*r)["checks"];
  ASSERT_EQ(got.size(), 4u);
  auto line = [](const Json& c) { return c["status"].get<std::string>() + " " + c["message"].get<std::string>(); };
  // Whole days are counted: a certificate made moments ago for 10 days has a little less than that
  // left, which gives 9, and 30 gives 29. Nine days are judged failed and 29 healthy.
  EXPECT_EQ(line(got[0]), "failed Сертификат до " + soon.expiry + " · 9 дн.");
  EXPECT_EQ(line(got[1]), "healthy Сертификат до " + later.expiry + " · 29 дн.");
  // The same refused address is judged by kind: for https the failed connection is itself the
  // finding, while a certificate check has no certificate to judge and stays unknown.
  EXPECT_EQ(line(got[2]), "failed HTTPS недоступен: соединение, TLS или тайм-аут");
  EXPECT_EQ(line(got[3]), "unknown Нет данных: проверьте доступ и инструменты на сервере");
  for (const auto& c : got) EXPECT_EQ(c["checkedAt"], (*r)["checkedAt"]);
  EXPECT_EQ(got[1]["target"], checks[1]["target"]);
}

TEST_F(Collectors, OneCollectionPerSessionAndReadPermissionAfterTheRun) {
  // A TLS peer that never answers keeps the certificate probe (and the collector lock) busy until
  // its 6-second timeout.
  LoopbackPort silent(true);
  Json checks = Json::array(
      {{{"id", "stall"}, {"kind", "certificate"}, {"target", "https://127.0.0.1:" + std::to_string(silent.port)}}});
  {
    std::lock_guard<std::mutex> lk(session->mu);
    session->info.readAllowed = true;
  }
  // launch::async starts the thread now, where the default policy might wait until get(). The
  // future is declared after silent and checks, so on an early return its destructor waits for the
  // thread before they are destroyed.
  auto running = std::async(std::launch::async, [&] { return kv::health(lookup(), session->info.id, checks, kv::Actor::Mcp, ""); });
  // The connection proves that the probe is under way and the lock is taken. Without this wait the
  // calls below could get the lock first.
  ASSERT_TRUE(silent.waitForClient(10s));

  EXPECT_EQ(errorOf(kv::metrics(*session)), "COLLECTOR_BUSY A read-only collection is already running for this server");
  EXPECT_EQ(errorOf(kv::network(*session)), "COLLECTOR_BUSY A read-only collection is already running");
  EXPECT_EQ(errorOf(kv::health(lookup(), session->info.id, checks, kv::Actor::Human, "")),
            "COLLECTOR_BUSY A read-only collection is already running for this server");
  // Another session of the same server is not held up.
  auto other = open();
  ASSERT_TRUE(other);
  auto m = kv::metrics(*other);
  ASSERT_TRUE(m) << errorOf(m);
  EXPECT_EQ((*m)["available"], true);

  // The human withdraws read permission while the checks run: the results are not handed out.
  {
    std::lock_guard<std::mutex> lk(session->mu);
    session->info.readAllowed = false;
  }
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  // Reading was allowed when the run began, so this refusal comes from a check made after the
  // probes ended.
  EXPECT_EQ(errorOf(running.get()),
            "PERMISSION_REQUIRED The user must explicitly allow reading this session in Kestrelvane");
  // Shows that the lock is released even when the results are withheld. metrics takes no actor,
  // and it succeeds although readAllowed is still false.
  auto after = kv::metrics(*session);
  ASSERT_TRUE(after) << errorOf(after);
  EXPECT_EQ((*after)["available"], true);
}
