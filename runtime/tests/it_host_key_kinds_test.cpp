// A server trusted by one host key that gains keys of other kinds stays trusted; one that drops
// the recorded kind is still blocked. Against a real sshd whose host keys change under it.
#include "src/ssh_keys.hpp"
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

using namespace kvtest;

namespace {

// Starts an sshd with one RSA host key, lets the runtime record it as trusted, then gives the same
// server other sets of host keys and opens a session after each change. Sets that still hold the
// RSA key must open, sets without it must be refused as changed, and known_hosts must stay the
// same throughout. All rows share one server, one runtime and one known_hosts file, so trust has
// to be recorded before the first row runs. Counting a phrase in the sshd log is how a finished
// reload is told from earlier starts.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives the running server these host keys (in this order) and waits until it listens again.
bool serveHostKeys(SshdFixture& sshd, const std::vector<std::string>& keys) {
  std::istringstream in(readFile(sshd.dir + "/sshd_config"));
  std::string config, line;
  // The old HostKey lines are left out, since sshd adds up repeated HostKey lines and would go on
  // offering the dropped keys.
  while (std::getline(in, line))
    if (line.rfind("HostKey ", 0) != 0) config += line + "\n";
  for (const auto& k : keys) config += "HostKey " + k + "\n";
  writeFile(sshd.dir + "/sshd_config", config);
  const std::string listening = "Server listening on";
  // Counted before the signal: a count taken after it could already include the new line, and the
  // loop would then wait out its 20 seconds and fail.
  const size_t before = count(readFile(sshd.dir + "/sshd.log"), listening);
  if (kill(sshd.sshdPid, SIGHUP) != 0) return false;  // sshd reads its configuration again, same pid
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    if (count(readFile(sshd.dir + "/sshd.log"), listening) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(HostKeyKinds, ATrustedRsaHostThatGainsNewerKeysStaysTrustedAndOneThatDropsItIsBlocked) {
  TempDir keys;
  for (auto type : {"rsa", "ed25519", "ecdsa"})
    ASSERT_EQ(run({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", keys / type}).status, 0) << type;
  const std::string rsa = keys / "rsa", ed25519 = keys / "ed25519", ecdsa = keys / "ecdsa";
  SshdFixture sshd("HostKey " + rsa);
  ASSERT_TRUE(sshd.ok()) << sshd.error();

  TempDir tmp;
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  RuntimeClient c(rt.socket());
  const std::string connection = c.addFixtureConnection(sshd);
  ASSERT_FALSE(connection.empty());
  auto open = [&](const std::string& trust) {
    kv::Json r = c.call("session.open", {{"connectionId", connection}, {"trustFingerprint", trust}});
    if (r.contains("result")) c.call("session.close", {{"sessionId", r["result"]["id"]}});
    return r;
  };

  // The user trusts the server by its RSA key.
  const std::string rsaFingerprint = kv::fingerprintSHA256(publicKeyFileBlob(rsa + ".pub"));
  kv::Json first = open("");
  ASSERT_EQ(c.errorOf(first).rfind("HOST_KEY_UNKNOWN", 0), 0u) << first.dump();
  ASSERT_EQ(first["error"]["details"]["fingerprint"], rsaFingerprint);
  ASSERT_EQ(c.errorOf(open(rsaFingerprint)), "");
  const std::string knownHosts = readFile(rt.dataDir() + "/known_hosts");
  // The rows below rest on the recorded kind being ssh-rsa.
  ASSERT_NE(knownHosts.find("]:" + std::to_string(sshd.port) + " ssh-rsa "), std::string::npos) << knownHosts;

  const std::string changed =
      "HOST_KEY_CHANGED The server host key has changed. Connection blocked; verify the server identity before "
      "editing known_hosts.";
  struct Case {
    std::string name;
    std::vector<std::string> hostKeys;
    std::string error;  // empty: the session opens
  } cases[] = {
      {"the same RSA key plus a new Ed25519 key", {ed25519, rsa}, ""},
      {"the same RSA key plus a new ECDSA key", {ecdsa, rsa}, ""},
      {"the same RSA key with both", {rsa, ecdsa, ed25519}, ""},
      {"only a new Ed25519 key", {ed25519}, changed},
      {"only a new ECDSA key", {ecdsa}, changed},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_TRUE(serveHostKeys(sshd, cs.hostKeys)) << readFile(sshd.dir + "/sshd.log");
    // No fingerprint is confirmed here, so only the line recorded earlier can let the session
    // open.
    kv::Json r = open("");
    EXPECT_EQ(c.errorOf(r), cs.error) << r.dump();
    EXPECT_EQ(readFile(rt.dataDir() + "/known_hosts"), knownHosts) << "no new trust";
  }
}
