// Saved credentials for SSH logins, against a real sshd and the fake cloud: what session.open
// remembers, what it logs in with from the vault, and when it refuses to send a saved secret.
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "support/fake_cloud.hpp"
#include "support/ssh_login.hpp"
#include "support/sshd_fixture.hpp"
#include "support/vault_device.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "vault password 1";
// Comes in credentialWarning of a session that did open, so failing to save a login is not an
// error of session.open.
const std::string kWarning =
    "Подключение открыто, но учётные данные не сохранены. Разблокируйте хранилище в Cloud и повторите сохранение.";

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bash opens a TCP connection through /dev/tcp and exits with 0 only if that worked. It shows that
// something listens on the port, not that an SSH login would succeed.
bool portAccepts(int port) {
  return run({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, std::chrono::seconds(5)).status == 0;
}

// Each test starts with device "a" registered as a new account and its vault enabled but without
// records, so the record counts in a test start from zero.
class VaultSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
    ASSERT_TRUE(cloud.ok()) << cloud.error();
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    d = std::make_unique<VaultDevice>(tmp / "a", cloud);
    ASSERT_EQ(d->start(), "");
    ASSERT_TRUE(d->signIn("cloud.register").contains("result"));
    ASSERT_EQ(d->result("cloud.vault.enable", {{"password", kPassword}})["enabled"], true);
  }
  std::string connection(const std::string& name, const std::string& user, const std::string& keyPath = "",
                         const std::string& id = "", int port = 0) {
    // Port 0 means the port of the fixture's sshd. Without an id a new connection is made; with
    // one the existing connection is changed, and leaving keyPath out then drops its key file.
    Json p = {{"name", name}, {"host", sshd.host}, {"port", port ? port : sshd.port}, {"user", user}};
    if (!keyPath.empty()) p["keyPath"] = keyPath;
    if (!id.empty()) p["id"] = id;
    return d->result("connection.upsert", p)["id"];
  }
  // The session's record, or the error as "CODE message".
  Json open(const std::string& id, const Json& auth = Json::object(), bool remember = false) {
    // The fingerprint is asked for at each open and passed as trusted, so the refusal expected
    // after the host key is replaced comes from the binding of the saved credential, as its
    // message says.
    Json p = {{"connectionId", id}, {"auth", auth}, {"trustFingerprint", hostFingerprint(sshd)}};
    if (remember) p["rememberCredentials"] = true;
    Json reply = d->call("session.open", p);
    if (reply.contains("error")) return reply["error"]["code"].get<std::string>() + " " + reply["error"]["message"].get<std::string>();
    // Closed at once, since the tests need only the record from the reply; no session is left over
    // for the next login.
    d->result("session.close", {{"sessionId", reply["result"]["id"]}});
    return reply["result"];
  }
  int64_t records() { return d->result("cloud.vault.status")["records"]; }

  TempDir tmp;
  FakeCloud cloud;
  SshdFixture sshd;
  // Declared last and so destroyed first, while the cloud and the sshd it talks to still exist.
  std::unique_ptr<VaultDevice> d;
};

}  // namespace

// The steps build on each other: the vault goes from one record to two and then three, and the
// saved password of "pw" is used again at the end. Moving a step changes the counts expected after
// it.
TEST_F(VaultSshTest, RemembersLoginsAndSendsThemOnlyToTheSameServer) {
  // A key login, remembered; then the key file goes and the connection forgets it.
  const std::string keyFile = tmp / "id_kv";
  // A copy, because it is deleted below while the fixture's own key is needed again for the
  // oversized file.
  fs::copy_file(sshd.keyPath, keyFile);
  const std::string key = connection("key", sshd.keyUser, keyFile);
  Json s = open(key, Json::object(), true);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_FALSE(s.contains("credentialWarning"));
  EXPECT_EQ(records(), 1);
  fs::remove(keyFile);
  // With the file gone and the path cleared, the vault is the only place left that the key can
  // come from.
  connection("key", sshd.keyUser, "", key);
  EXPECT_TRUE(open(key).is_object()) << "empty credentials log in with the saved key";

  // A password login, remembered.
  const std::string pw = connection("pw", sshd.passwordUser);
  s = open(pw, {{"password", sshd.password}}, true);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_FALSE(s.contains("credentialWarning"));
  EXPECT_EQ(records(), 2);
  EXPECT_TRUE(open(pw).is_object());
  // A passphrase alone is not filled up with the saved password; it needs a key to belong to.
  EXPECT_EQ(open(pw, {{"passphrase", "for a key"}}), "AUTH_REQUIRED Choose an SSH private key for this passphrase");
  // Only the port differs, which is enough to make it another server. The expected answer is the
  // refusal, not a failed connection, so nothing has to listen there.
  connection("pw", sshd.passwordUser, "", pw, sshd.port + 1);
  EXPECT_EQ(open(pw), "CREDENTIAL_TARGET_CHANGED The connection address changed; saved credentials will not be sent to "
                      "a different server");
  // Back to the address the password was saved for, so that later logins can use it again.
  connection("pw", sshd.passwordUser, "", pw);

  // A key over 64 KiB logs in but is not saved; nor is anything while the vault is locked.
  const std::string big = tmp / "id_big";
  // The 70000 newlines alone exceed 65536 bytes, and after the end of the key they do not stop it
  // from being read, so the login works while the size is too large to save.
  writeFile(big, readFile(sshd.keyPath) + std::string(70000, '\n'));
  const std::string bigConn = connection("big", sshd.keyUser, big);
  s = open(bigConn, Json::object(), true);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["credentialWarning"], kWarning);
  EXPECT_EQ(records(), 2);
  EXPECT_EQ(d->result("cloud.vault.lock")["unlocked"], false);
  // The password is given in the call, so the login does not need the locked vault; only the
  // saving fails.
  s = open(pw, {{"password", sshd.password}}, true);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["credentialWarning"], kWarning);
  ASSERT_EQ(d->result("cloud.vault.unlock", {{"password", kPassword}})["records"], 2);

  // With automatic sync on, a remembered login reaches the service by itself.
  ASSERT_EQ(d->result("cloud.sync")["status"], "synced");
  ASSERT_EQ(d->result("cloud.configure", {{"autoSync", true}})["autoSync"], true);
  // The new connection's key file is imported by this sync; the login then changes its record.
  const std::string enc = connection("enc", sshd.keyUser, sshd.encKeyPath);
  // Two remembered logins and the key of "enc" make three; the oversized key of "big" is again
  // left out.
  ASSERT_EQ(d->result("cloud.vault.sync")["records"], 3);
  const int64_t before = cloud.control("GET", "/users/ann/vault")["revision"];
  // The passphrase is remembered with the key, which changes the record and gives the automatic
  // sync something to upload.
  ASSERT_TRUE(open(enc, {{"passphrase", sshd.encKeyPassphrase}}, true).is_object());
  int64_t now = before;
  // The upload happens in the background, so the service is asked every 100 ms for at most 15
  // seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       now == before && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = cloud.control("GET", "/users/ann/vault")["revision"];
  }
  EXPECT_EQ(now, before + 1);

  // The server's identity changes: the saved password is not offered to it.
  const std::string hostKey = sshd.dir + "/ssh_host_ed25519_key";
  // Both files go first, because ssh-keygen asks before it overwrites a key and nobody would
  // answer.
  fs::remove(hostKey);
  fs::remove(hostKey + ".pub");
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey}).status, 0);
  // Earlier logins are already in the log, so the number is taken before the change and compared
  // with the one after it.
  const size_t attempts = count(readFile(sshd.dir + "/sshd.log"), "password for " + sshd.passwordUser);
  // SIGHUP makes sshd start again with the new host key under the same process id.
  ASSERT_EQ(kill(sshd.sshdPid, SIGHUP), 0);
  // Gives the old listener time to close; otherwise the first probe could reach it and end the
  // wait too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !portAccepts(sshd.port) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(open(pw), "HOST_KEY_CHANGED The SSH server identity differs from the saved credential binding");
  EXPECT_EQ(open(key), "HOST_KEY_CHANGED The SSH server identity differs from the saved credential binding");
  // The error alone would not show whether the password had been sent before it; an unchanged
  // count in the server's log does.
  EXPECT_EQ(count(readFile(sshd.dir + "/sshd.log"), "password for " + sshd.passwordUser), attempts);
}
