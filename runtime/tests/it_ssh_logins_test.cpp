// Logins against servers other than the default sshd: password logins that the server takes by
// keyboard-interactive only (sshd through PAM, the asyncssh server), and RSA keys on a server that
// announces its RSA SHA-2 signatures by EXT_INFO (asyncssh).
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

using namespace kvtest;

namespace {

std::string describe(const kv::Error& e) {
  auto r = e.toRPC();
  return r.code + " " + r.message;
}

kv::Auth passwordAuth(const std::string& password) {
  kv::Auth a;
  a.password = password;
  return a;
}

// Logs in and runs one command, or describes the failure.
std::string loginAndRun(FixtureLogin& login, const std::string& user, const kv::Auth& auth) {
  auto r = login.connect(user, auth);
  if (!r.ok()) return describe(r.error());
  auto ch = r->client->openChannel(kv::deadlineIn(std::chrono::seconds(10)));
  std::string out = !ch.ok() ? ch.error().text() : "";
  if (ch.ok()) {
    auto err = (*ch)->exec("id -un", kv::deadlineIn(std::chrono::seconds(10)));
    char buf[64];
    auto n = (*ch)->read(kv::Stream::Stdout, buf, sizeof buf, kv::deadlineIn(std::chrono::seconds(10)));
    out = err ? err->text() : n.ok() ? std::string(buf, *n) : n.error().text();
  }
  r->client->close();
  return out;
}

}  // namespace

TEST(PasswordLogins, TakeKeyboardInteractiveWhereTheServerAsksForThePasswordThatWay) {
  SshdFixture pam("", kPamKbdInteractive);
  AsyncsshFixture kbdint("kbdint-only"), echo("kbdint-echo"), plain("plain");
  for (const SshdFixture* f : std::initializer_list<const SshdFixture*>{&pam, &kbdint, &echo, &plain})
    ASSERT_TRUE(f->ok()) << f->error();
  const std::string failed = "AUTH_FAILED SSH handshake or authentication failed: ";
  const std::string refused = failed + "Access denied";
  struct Case {
    std::string name;
    const SshdFixture& server;
    std::string password;
    std::string outcome;  // what `id -un` printed, or the start of the error
    std::string methods;  // for a refusal: the methods that the error names last
  } cases[] = {
      {"sshd with PAM", pam, pam.password, pam.passwordUser + "\n", ""},
      {"sshd with PAM, a wrong password", pam, pam.password + "x", refused, "publickey,keyboard-interactive"},
      {"asyncssh, an information round before the password", kbdint, kbdint.password, kbdint.passwordUser + "\n",
       ""},
      {"asyncssh, a wrong password", kbdint, "x" + kbdint.password, refused, "keyboard-interactive"},
      {"asyncssh asking for an echoed answer first", echo, echo.password, refused, "keyboard-interactive"},
      {"asyncssh taking the password method", plain, plain.password, plain.passwordUser + "\n", ""},
  };
  for (const auto& c : cases) {
    FixtureLogin login(c.server);
    std::string got = loginAndRun(login, c.server.passwordUser, passwordAuth(c.password));
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << got;
    const std::string tail = "Authentication that can continue: " + c.methods;
    if (!c.methods.empty()) {
      EXPECT_TRUE(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
          << c.name << ": " << got;
    }
  }
  // The echoed prompt was left unanswered: the server saw no answer at all.
  EXPECT_EQ(readFile(echo.dir + "/asyncssh.log").find("answered the echoed prompt"), std::string::npos);

  // The same through session.open, and its refusal.
  TempDir tmp;
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  RuntimeClient c(rt.socket());
  kv::Json conn = c.result("connection.upsert",
                           {{"name", "pam"}, {"host", pam.host}, {"port", pam.port}, {"user", pam.passwordUser}});
  ASSERT_TRUE(conn.is_object());
  kv::Json s = c.call("session.open", {{"connectionId", conn["id"]},
                                       {"auth", {{"password", pam.password}}},
                                       {"trustFingerprint", hostFingerprint(pam)}});
  ASSERT_TRUE(s.contains("result")) << s.dump();
  c.call("session.close", {{"sessionId", s["result"]["id"]}});
  s = c.call("session.open", {{"connectionId", conn["id"]}, {"auth", {{"password", "wrong"}}}});
  EXPECT_EQ(c.errorOf(s).substr(0, refused.size()), refused) << s.dump();
}

TEST(RsaKeyLogins, SignWithRsaSha2EveryTimeOnAServerThatAnnouncesItByExtInfo) {
  AsyncsshFixture server("plain");
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir keys;
  const std::string openssh = keys / "rsa_openssh", pem = keys / "rsa_pem";
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", openssh}).status, 0);
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", pem}).status, 0);
  ASSERT_EQ(readFile(pem).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  const std::string authorized = server.dir + "/authorized/" + server.keyUser;
  writeFile(authorized, readFile(authorized) + readFile(openssh + ".pub") + readFile(pem + ".pub"));

  // 100 logins, four at a time, each key file for half of them.
  FixtureLogin login(server);
  std::mutex mu;
  int failures = 0;
  std::string firstFailure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 100; i += 4) {
        kv::Auth auth;
        auth.keyPath = i % 2 ? pem : openssh;
        auto r = login.connect(server.keyUser, auth);
        if (r.ok()) {
          r->client->close();
          continue;
        }
        std::lock_guard lock(mu);
        if (failures++ == 0) firstFailure = auth.keyPath + ": " + describe(r.error());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << "first: " << firstFailure;
}
