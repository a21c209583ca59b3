// Our known_hosts lines as OpenSSH reads them, OpenSSH's lines as we read them, and damaged files
// as session.open meets them.
#include "base/encoding.hpp"
#include "src/known_hosts.hpp"
#include "src/ssh_keys.hpp"
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace kvtest;

namespace {

// ssh to the fixture, checking the host key strictly against `knownHosts`.
ProcResult sshWith(const SshdFixture& f, const std::string& knownHosts, const std::string& checking,
                   const std::vector<std::string>& extra = {}) {
  // The null config and global file keep the machine's own ssh settings out, so only the given
  // file decides. With "yes" ssh refuses a host the file lacks; with "accept-new" it records an
  // unknown host but still refuses a changed key. BatchMode makes ssh fail instead of waiting at a
  // prompt.
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                   "-o", "StrictHostKeyChecking=" + checking, "-o",
                                   "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-i", f.keyPath, "-p", std::to_string(f.port), "-l", f.keyUser};
  // Options go in before the host, because ssh takes the words after it as the remote command.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"127.0.0.1", "true"});
  return run(argv);
}

}  // namespace

TEST(KnownHostsWithOpenSSH, OpenSSHFindsTheLineWeAppend) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  TempDir dir;
  const std::string path = dir / "known_hosts";
  const std::string blob = hostKeyBlob(f);
  std::mutex mu;
  // The file does not exist yet, and the fingerprint passed is the key's own, so the call accepts
  // the host and writes its first line. A false result means no error.
  ASSERT_FALSE(kv::hostCallback(mu, path, f.host, f.port, "ssh-ed25519", blob, kv::fingerprintSHA256(blob)));

  const std::string entry = "[127.0.0.1]:" + std::to_string(f.port);
  auto found = run({"ssh-keygen", "-F", entry, "-f", path});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find(entry + " ssh-ed25519 " + kv::base64Encode(blob) + "\n"), std::string::npos) << found.out;

  auto r = sshWith(f, path, "yes");
  EXPECT_EQ(r.status, 0) << "ssh refused our known_hosts line: " << r.err;
}

TEST(KnownHostsWithOpenSSH, WeMatchWhatOpenSSHWritesAndHashes) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  TempDir dir;
  const std::string blob = hostKeyBlob(f);
  const std::string fp = kv::fingerprintSHA256(blob);
  std::mutex mu;

  // ssh itself records the server, with a hashed name.
  const std::string bySsh = dir / "by_ssh";
  auto r = sshWith(f, bySsh, "accept-new", {"-o", "HashKnownHosts=yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A leading |1| marks a hashed host name. Without this check the match below could pass on a
  // plain name.
  ASSERT_EQ(readFile(bySsh).rfind("|1|", 0), 0u) << readFile(bySsh);
  // With an empty fingerprint nothing is confirmed, so success has to come from a match in the
  // file.
  EXPECT_FALSE(kv::hostCallback(mu, bySsh, f.host, f.port, "ssh-ed25519", blob, ""));

  // Our plain line, hashed afterwards by ssh-keygen -H.
  const std::string ours = dir / "ours";
  ASSERT_FALSE(kv::hostCallback(mu, ours, f.host, f.port, "ssh-ed25519", blob, fp));
  // The same key under a second name and port gives two hashed lines, and each has to be found by
  // its own host.
  ASSERT_FALSE(kv::hostCallback(mu, ours, "other.example", 2200, "ssh-ed25519", blob, fp));
  auto hashed = run({"ssh-keygen", "-H", "-f", ours});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  const std::string text = readFile(ours);
  // Once both plain names are gone, the lookups below can only succeed through the hashes.
  ASSERT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  ASSERT_EQ(text.find("other.example"), std::string::npos) << text;
  EXPECT_FALSE(kv::hostCallback(mu, ours, f.host, f.port, "ssh-ed25519", blob, ""));
  EXPECT_FALSE(kv::hostCallback(mu, ours, "other.example", 2200, "ssh-ed25519", blob, ""));
  // The hashed names still pin the key: another key for the same host is a change.
  kv::Ed25519Key other;
  ASSERT_FALSE(kv::generateEd25519Key(other));
  std::string otherBlob = kv::ed25519PublicBlob(other.publicKey);
  // The new key's own fingerprint is passed as confirmation, which would be enough for an unknown
  // host. It must not override a recorded key, nor add a line to the file.
  kv::Err err = kv::hostCallback(mu, ours, f.host, f.port, "ssh-ed25519", otherBlob, kv::fingerprintSHA256(otherBlob));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->hasCode("HOST_KEY_CHANGED")) << err->text();
  EXPECT_EQ(readFile(ours), text);
}

namespace {

// A variant server whose only host key is a new one of `type` ("ecdsa", "rsa").
struct HostKeyServer {
  // Declared before the server so that it is destroyed after it: the key directory outlives the
  // sshd that uses it.
  TempDir keys;
  std::unique_ptr<SshdFixture> sshd;
  explicit HostKeyServer(const std::string& type) {
    const std::string path = keys / ("host_" + type);
    // If ssh-keygen fails the pointer stays null, which is why ok() tests it before asking the
    // server.
    if (run({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path}).status == 0)
      sshd = std::make_unique<SshdFixture>("HostKey " + path);
  }
  bool ok() const { return sshd && sshd->ok(); }
};

// What ssh-keyscan (with `extra` options) reads from the server.
std::string keyscan(const SshdFixture& f, const std::vector<std::string>& extra = {}) {
  // The exit status is not looked at; in the rows that use a scan alone, an empty result is caught
  // by the check on the file's text.
  std::vector<std::string> argv = {"ssh-keyscan", "-T", "20", "-p", std::to_string(f.port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(f.host);
  return run(argv).out;
}

}  // namespace

TEST(KnownHostsThroughTheSocket, ADamagedFileFailsTheOpenAndOpenSSHFilesTrust) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  HostKeyServer ecdsa("ecdsa"), rsa("rsa");
  ASSERT_TRUE(ecdsa.ok() && rsa.ok()) << (ecdsa.sshd ? ecdsa.sshd->error() : "") << (rsa.sshd ? rsa.sshd->error() : "");
  TempDir tmp;
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  RuntimeClient c(rt.socket());
  const std::string path = rt.dataDir() + "/known_hosts";
  const std::string entry = "[127.0.0.1]:" + std::to_string(f.port);
  const std::string connection = c.addFixtureConnection(f);
  const std::string ecdsaConnection = c.addFixtureConnection(*ecdsa.sshd, "ecdsa");
  const std::string rsaConnection = c.addFixtureConnection(*rsa.sshd, "rsa");
  ASSERT_FALSE(connection.empty() || ecdsaConnection.empty() || rsaConnection.empty());

  // known_hosts as ssh itself writes it, hashed or not.
  auto bySsh = [&](bool hashed) {
    TempDir own;
    auto r = sshWith(f, own / "known_hosts", "accept-new", {"-o", hashed ? "HashKnownHosts=yes" : "HashKnownHosts=no"});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(own / "known_hosts");
  };
  // Our own line, hashed by ssh-keygen -H.
  auto hashedByKeygen = [&] {
    TempDir own;
    // The line comes from ssh-keyscan. ssh-keygen -H then rewrites the file in place, so the same
    // path is read back with hashed names.
    writeFile(own / "known_hosts", keyscan(f));
    auto r = run({"ssh-keygen", "-H", "-f", own / "known_hosts"});
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(own / "known_hosts");
  };
  const std::string damage = "Cannot use " + path + ": line 2 is damaged (the key is not valid base64)";
  struct Case {
    std::string name, connectionId;
    std::function<std::string()> file;
    std::string error;  // "CODE message" prefix; empty: the open succeeds
  } cases[] = {
      {"a broken line for the host", connection, [&] { return "# pinned\n" + entry + " ssh-ed25519 AAAA!\n"; },
       "RUNTIME_ERROR " + damage},
      {"the same line for another host only", connection,
       [&] { return "# pinned\nother.example ssh-ed25519 AAAA!\n"; }, "RUNTIME_ERROR " + damage},
      {"ssh-keyscan", connection, [&] { return keyscan(f); }, ""},
      {"ssh-keyscan -H", connection, [&] { return keyscan(f, {"-H"}); }, ""},
      {"ssh-keyscan of an ECDSA host key", ecdsaConnection, [&] { return keyscan(*ecdsa.sshd); }, ""},
      {"ssh-keyscan of an RSA host key", rsaConnection, [&] { return keyscan(*rsa.sshd); }, ""},
      {"ssh-keygen -H", connection, hashedByKeygen, ""},
      {"ssh", connection, [&] { return bySsh(false); }, ""},
      {"ssh with hashed names", connection, [&] { return bySsh(true); }, ""},
      {"every form at once", connection, [&] {
         // A key type nobody knows, but in valid base64, so unlike AAAA! it must be passed over
         // and not reported as damage.
         std::string future;
         kv::putString(future, "ssh-future@example.com");
         // Lines that must not get in the way come before the fixture's own: a CA for other hosts,
         // a revoked key that covers every host but is not the server's key, an unknown key type,
         // an SSH protocol 1 entry, and the RSA server's key at the same address on another port.
         return "# comment\n\n@cert-authority *.example " + kv::authorizedKeyLine(hostKeyBlob(f)) + "\n" +
                "@revoked * " + kv::authorizedKeyLine(kv::ed25519PublicBlob(std::string(32, 'r'))) + "\n" +
                "future.example,10.1.1.1 ssh-future@example.com " + kv::base64Encode(future) + " comment\n" +
                "old.example 1024 35 1234567890123\n" + keyscan(*rsa.sshd) + bySsh(true) + keyscan(*ecdsa.sshd);
       }, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string text = cs.file();
    // An empty file would make the host unknown, and the fingerprint sent below could then let it
    // in without any line being matched.
    ASSERT_FALSE(text.empty());
    // The runtime keeps running while its file is replaced, so each open has to go by the current
    // content.
    writeFile(path, text);
    // The trust fingerprint would let an unknown host in: a damaged file must not count as one.
    kv::Json r = c.call("session.open", {{"connectionId", cs.connectionId}, {"trustFingerprint", hostFingerprint(f)}});
    if (cs.error.empty()) {
      EXPECT_TRUE(r.contains("result")) << r.dump();
      if (r.contains("result")) c.call("session.close", {{"sessionId", r["result"]["id"]}});
    } else {
      // Only the start is compared, so the runtime may add more text after the reason.
      EXPECT_EQ(c.errorOf(r).substr(0, cs.error.size()), cs.error) << r.dump();
    }
    // Trusting a host by fingerprint adds a line, so unchanged text also shows that the open
    // relied on an entry already there. In the ECDSA and RSA rows the fingerprint sent is the
    // shared server's, not that of the server dialled.
    EXPECT_EQ(readFile(path), text) << "known_hosts changed";
  }
}
