// SSH sessions through the socket, against the real sshd fixture.
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

using namespace kvtest;
using kv::Json;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The sshd fixture, the data folder, the runtime and the saved connection are shared by the whole
// suite. Host trust and sessions therefore outlive a single test, and no test may assume an empty
// session list unless it knows that it runs first.
class SessionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture = &SshdFixture::shared();
    tmp = new TempDir();
    rt = new RuntimeProcess(*tmp / "data");
  }
  static void TearDownTestSuite() {
    // The runtime goes before the folder that holds its data. The fixture is not deleted, as it is
    // only borrowed from SshdFixture::shared().
    delete rt;
    delete tmp;
  }
  void SetUp() override {
    ASSERT_TRUE(fixture->ok()) << fixture->error();
    ASSERT_TRUE(rt->waitReady()) << rt->child().stderrText();
    // connId is static and filled by the first test that gets here, so the later ones reuse the
    // same connection.
    if (connId.empty()) connId = client().addFixtureConnection(*fixture);
    ASSERT_FALSE(connId.empty());
  }
  RuntimeClient client() { return RuntimeClient(rt->socket()); }
  // With 0 for both sizes the runtime picks its default of 100 columns by 30 rows. The helper uses
  // EXPECT because the ASSERT macros return without a value and so cannot stand in a function that
  // returns a string.
  std::string open(int cols = 0, int rows = 0) {
    std::string id = client().openSession(connId, cols, rows);
    EXPECT_FALSE(id.empty());
    return id;
  }
  // Types a command and reads until `marker` shows up in the output.
  std::string type(const std::string& id, int64_t& cursor, const std::string& input, const std::string& marker) {
    auto c = client();
    EXPECT_EQ(c.errorOf(c.call("session.write", {{"sessionId", id}, {"data", input}})), "");
    return c.readUntil(id, cursor, [&](const std::string& t) { return has(t, marker); });
  }

  static SshdFixture* fixture;
  static TempDir* tmp;
  static RuntimeProcess* rt;
  static std::string connId;
};
SshdFixture* SessionsTest::fixture;
TempDir* SessionsTest::tmp;
RuntimeProcess* SessionsTest::rt;
std::string SessionsTest::connId;

}  // namespace

// Needs a host nobody has confirmed yet, so it stands first in the suite; after another test has
// opened a session it skips itself.
TEST_F(SessionsTest, FirstOpenAsksToTrustTheHost) {
  auto c = client();
  Json r = c.call("session.open", {{"connectionId", connId}});
  if (r.contains("result")) GTEST_SKIP() << "host already trusted by an earlier test";
  EXPECT_EQ(r["error"]["code"], "HOST_KEY_UNKNOWN");
  EXPECT_EQ(r["error"]["message"], "Verify this SSH host fingerprint before trusting the server.");
  EXPECT_EQ(r["error"]["details"]["fingerprint"], hostFingerprint(*fixture));
  EXPECT_EQ(r["error"]["details"]["host"], fixture->dialAddress());
  // A confirmation with the wrong fingerprint is answered like no confirmation at all.
  Json wrong = c.call("session.open", {{"connectionId", connId}, {"trustFingerprint", "SHA256:nope"}});
  EXPECT_EQ(wrong["error"]["code"], "HOST_KEY_UNKNOWN");
  EXPECT_EQ(c.call("session.list"), Json::parse(R"({"result":[]})")) << "a failed open leaves no session";
  // ssh-keygen -F exits with a non-zero status when the host is not listed. The brackets with the
  // port are how known_hosts names a host on a non-standard port.
  auto found = run({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(fixture->port), "-f", rt->dataDir() + "/known_hosts"});
  EXPECT_NE(found.status, 0) << "nothing is trusted before the user confirms";
}

TEST_F(SessionsTest, TypeReadAndResize) {
  std::string id = open();
  auto c = client();
  Json list = c.result("session.list");
  ASSERT_FALSE(list.empty());
  // Takes the last entry as the session just opened, since the shared runtime may still list older
  // ones.
  Json info = list.back();
  EXPECT_EQ(info["status"], "open");
  EXPECT_EQ(info["control"], "human");
  EXPECT_EQ(info["policy"], "ask");
  EXPECT_EQ(info["readAllowed"], false);
  EXPECT_EQ(info["name"], "fixture");

  int64_t cursor = 0;
  // The shell drops the two quotes, so the echoed line reads h''i and only the command's output
  // contains "hi". The terminal turns the newline into a carriage return and line feed.
  EXPECT_TRUE(has(type(id, cursor, "echo h''i\n", "hi\r\n"), "hi\r\n"));
  int64_t before = cursor;
  // stty prints rows before columns, the reverse of the order in which the requests name them.
  EXPECT_TRUE(has(type(id, cursor, "stty size\n", "30 100"), "30 100")) << "0×0 opens 100×30";
  EXPECT_GT(cursor, before);

  EXPECT_EQ(c.errorOf(c.call("session.resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}})), "");
  EXPECT_TRUE(has(type(id, cursor, "stty size\n", "40 120"), "40 120"));
  EXPECT_EQ(c.errorOf(c.call("session.resize", {{"sessionId", id}, {"cols", 1}, {"rows", 40}})),
            "INVALID_PARAMS Terminal dimensions must be between 2 and 1000");
  // Zero for both is not out of range like the 1 above: it brings back the default size.
  EXPECT_EQ(c.errorOf(c.call("session.resize", {{"sessionId", id}, {"cols", 0}, {"rows", 0}})), "");
  EXPECT_TRUE(has(type(id, cursor, "stty size\n", "30 100"), "30 100"));

  // Reading rules: negative cursors, cursors past the end, the agent without permission.
  EXPECT_EQ(c.errorOf(c.call("session.read", {{"sessionId", id}, {"cursor", -1}})),
            "INVALID_PARAMS Cursor cannot be negative");
  // A cursor beyond the end is pulled back to the end of the output. It is neither refused nor
  // reported as expired.
  Json past = c.result("session.read", {{"sessionId", id}, {"cursor", cursor + 1000}});
  EXPECT_EQ(past["data"], "");
  EXPECT_EQ(past["cursor"], cursor);
  EXPECT_EQ(past["expired"], false);
  // The same read that is open to the user is refused to an agent, in line with readAllowed being
  // false above.
  EXPECT_EQ(c.errorOf(c.call("session.read", {{"sessionId", id}, {"cursor", 0}}, "mcp", "agent-1")),
            "PERMISSION_REQUIRED The user must explicitly allow reading this session in Kestrelvane");
  EXPECT_EQ(c.errorOf(c.call("session.read", {{"sessionId", "session_x"}, {"cursor", 0}})), "NOT_FOUND Session not found");

  // Input size limit: exactly 64 KiB passes, one byte more is refused.
  EXPECT_EQ(c.errorOf(c.call("session.write", {{"sessionId", id}, {"data", std::string(65536, 'a')}})), "");
  EXPECT_EQ(c.errorOf(c.call("session.write", {{"sessionId", id}, {"data", std::string(65537, 'a')}})),
            "INPUT_TOO_LARGE Terminal input must be at most 64 KiB per request");
  // Ctrl-C, which drops the long unfinished line before the session is closed.
  c.call("session.write", {{"sessionId", id}, {"data", "\x03"}});
  EXPECT_EQ(c.errorOf(c.call("session.close", {{"sessionId", id}})), "");
}

TEST_F(SessionsTest, OutputBehindTheRingIsReportedExpired) {
  std::string id = open();
  int64_t cursor = 0;
  // 3 MB of output: more than the 2 MiB the ring keeps.
  // The marker is quoted apart in the typed line, so the echo of the line itself never matches it.
  type(id, cursor, "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo DONE''-MARK\n", "DONE-MARK\r\n");
  auto c = client();
  // Reads again from the very start, whose bytes have been pushed out by then: of 3000000 letters
  // at least 902848 no longer fit into 2097152 bytes.
  Json r = c.result("session.read", {{"sessionId", id}, {"cursor", 0}});
  EXPECT_EQ(r["expired"], true);
  // The cursor counts all output since the session began, not a position in the ring, so it passes
  // 3000000 although far less is kept.
  EXPECT_GT(r["cursor"].get<int64_t>(), 3000000);
  EXPECT_LE(r["data"].get<std::string>().size(), 2u * 1024 * 1024);
  c.call("session.close", {{"sessionId", id}});
}

TEST_F(SessionsTest, ExitClosesWithTheBannerAndCloseIsIdempotent) {
  auto c = client();
  std::string clean = open();
  std::string failing = open();
  int64_t cc = 0, fc = 0;
  c.call("session.write", {{"sessionId", clean}, {"data", "exit 0\n"}});
  c.call("session.write", {{"sessionId", failing}, {"data", "exit 3\n"}});
  std::string out = c.readUntil(failing, fc, [](const std::string& t) { return has(t, "[Kestrelvane: SSH session closed]"); });
  EXPECT_TRUE(has(out, "\r\n[Kestrelvane: SSH session closed]\r\n"));
  std::string cleanOut;
  // A clean exit prints no text to wait for, so this polls the status instead. If the 30 seconds
  // run out, the status check below fails.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
    Json r = c.result("session.read", {{"sessionId", clean}, {"cursor", cc}});
    // The data is taken before the status is looked at, so output delivered together with "closed"
    // is not lost.
    cleanOut += r["data"].get<std::string>();
    cc = r["cursor"];
    if (r["status"] == "closed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(has(cleanOut, "SSH session closed")) << "exit 0 adds no banner";
  for (const auto& id : {clean, failing}) {
    Json info;
    // Searched by id because the list also holds sessions of other tests. A closed session stays
    // listed; if it did not, info would remain null and the comparison would fail.
    for (auto& s : c.result("session.list"))
      if (s["id"] == id) info = s;
    EXPECT_EQ(info["status"], "closed") << id;
    EXPECT_EQ(info["control"], "human");
    // Closing a closed session succeeds and does not make it unknown: the write after it still
    // gets SESSION_CLOSED, not NOT_FOUND.
    EXPECT_EQ(c.call("session.close", {{"sessionId", id}}), Json::parse(R"({"result":{"ok":true}})"));
    EXPECT_EQ(c.errorOf(c.call("session.write", {{"sessionId", id}, {"data", "x"}})), "SESSION_CLOSED The SSH session is closed");
    EXPECT_EQ(c.errorOf(c.call("session.resize", {{"sessionId", id}, {"cols", 80}, {"rows", 24}})),
              "SESSION_CLOSED The SSH session is closed");
  }
}

TEST_F(SessionsTest, OnlyAnExitTheShellReportsAddsTheClosedBanner) {
  auto c = client();
  // How the session ends, given its id and the pid of the sshd process that serves it.
  struct Case {
    std::string name;
    std::function<void(const std::string& id, pid_t sshd)> end;
    bool banner;
  } cases[] = {
      {"session.close", [&](const std::string& id, pid_t) { c.call("session.close", {{"sessionId", id}}); }, false},
      {"lost connection", [](const std::string&, pid_t sshd) { kill(sshd, SIGKILL); }, false},
      {"exit 3", [&](const std::string& id, pid_t) { c.call("session.write", {{"sessionId", id}, {"data", "exit 3\n"}}); },
       true},
      {"killed shell", [&](const std::string& id, pid_t) {
         // $$ is the shell's own process id, so the shell dies by a signal instead of exiting with
         // a status. That still counts as an end the server reports.
         c.call("session.write", {{"sessionId", id}, {"data", "kill -9 $$\n"}});
       }, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string id = open();
    int64_t cursor = 0;
    // The shell's parent is the sshd process that serves this connection.
    EXPECT_EQ(c.errorOf(c.call("session.write", {{"sessionId", id}, {"data", "echo RE''ADY-$PPID-\n"}})), "");
    pid_t sshd = 0;
    // Waits for the dash and line break after the digits, so that a number cut in half by a read
    // is not taken for the pid. "READY-4711-" gives 4711: the digits start 6 characters in, and
    // atoi stops at the dash. The predicate stores the pid as it tests it.
    c.readUntil(id, cursor, [&](const std::string& t) {
      size_t at = t.find("READY-");
      return at != std::string::npos && t.find("-\r\n", at) != std::string::npos &&
             (sshd = std::atoi(t.c_str() + at + 6)) > 0;
    });
    // If the marker never came, sshd is still 0, and kill with 0 would hit the test's own process
    // group. This must hold before any case runs.
    ASSERT_GT(sshd, 1);

    cs.end(id, sshd);
    std::string after;
    Json r;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
      r = c.result("session.read", {{"sessionId", id}, {"cursor", cursor}});
      after += r["data"].get<std::string>();
      cursor = r["cursor"];
      if (r["status"] == "closed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(r["status"], "closed");
    // The shell waiter writes its banner, if any, soon after the channel has ended.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One more read from where the loop stopped, since the banner can follow the change of status.
    // Without it, the cases that expect no banner could pass too early.
    after += c.result("session.read", {{"sessionId", id}, {"cursor", cursor}})["data"].get<std::string>();
    EXPECT_EQ(has(after, "\r\n[Kestrelvane: SSH session closed]\r\n"), cs.banner) << after;
    c.call("session.close", {{"sessionId", id}});
  }
}

TEST_F(SessionsTest, TenSessionsStreamAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(open());
  auto c = client();
  // All commands are started before any output is read, so the ten streams run side by side.
  for (size_t i = 0; i < ids.size(); ++i)
    c.call("session.write", {{"sessionId", ids[i]}, {"data", "seq 1 20000 | sed 's/^/s" + std::to_string(i) + ":/'; echo END-" + std::to_string(i) + "\n"}});
  std::vector<std::thread> readers;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> outputs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    readers.emplace_back([&, i] {
      int64_t cursor = 0;
      std::string end = "END-" + std::to_string(i) + "\r\n";
      // The typed line ends in the same text as the end marker, so one match may be just the echo.
      // Either the marker must appear twice, or the last number must have arrived as well. Each
      // thread talks through a client of its own.
      outputs[i] = RuntimeClient(rt->socket()).readUntil(ids[i], cursor, [&](const std::string& t) {
        return t.find(end) != t.rfind(end) || (has(t, "s" + std::to_string(i) + ":20000") && has(t, end));
      }, std::chrono::seconds(60));
    });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string prefix = "s" + std::to_string(i) + ":";
    size_t pos = outputs[i].find(prefix + "1\r\n");
    ASSERT_NE(pos, std::string::npos) << i;
    // Samples 21 places, from 1 to 19941, and wants two consecutive lines to touch at each: for
    // session 3 and n = 998, "s3:998" directly followed by "s3:999". A stream is below 200 KB of
    // numbered lines, so the ring drops none of them.
    for (int n = 1; n <= 20000; n += 997) {
      std::string line = prefix + std::to_string(n) + "\r\n" + prefix + std::to_string(n + 1) + "\r\n";
      ASSERT_TRUE(has(outputs[i], line)) << "session " << i << " lost or mixed output near " << n;
    }
    // Looks for the prefix of the next session, with session 9 checked against session 0.
    EXPECT_FALSE(has(outputs[i], "s" + std::to_string((i + 1) % 10) + ":")) << "no output of another session";
    c.call("session.close", {{"sessionId", ids[i]}});
  }
}
