// Our known_hosts lines as OpenSSH reads them, and OpenSSH's lines as we read them.
#include "base/encoding.hpp"
#include "src/known_hosts.hpp"
#include "src/ssh_keys.hpp"
#include "support/sshd_fixture.hpp"

#include <gtest/gtest.h>

using namespace kvtest;

namespace {

// The wire form of the fixture server's host key.
std::string hostKeyBlob(const SshdFixture& f) {
  std::string line = readFile(f.hostKeyPub);
  size_t start = line.find(' ') + 1;
  return kv::base64Decode(line.substr(start, line.find(' ', start) - start)).value_or("");
}

// ssh to the fixture, checking the host key strictly against `knownHosts`.
ProcResult sshWith(const SshdFixture& f, const std::string& knownHosts, const std::string& checking,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                   "-o", "StrictHostKeyChecking=" + checking, "-o",
                                   "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-i", f.keyPath, "-p", std::to_string(f.port), "-l", f.keyUser};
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
  ASSERT_EQ(readFile(bySsh).rfind("|1|", 0), 0u) << readFile(bySsh);
  EXPECT_FALSE(kv::hostCallback(mu, bySsh, f.host, f.port, "ssh-ed25519", blob, ""));

  // Our plain line, hashed afterwards by ssh-keygen -H.
  const std::string ours = dir / "ours";
  ASSERT_FALSE(kv::hostCallback(mu, ours, f.host, f.port, "ssh-ed25519", blob, fp));
  ASSERT_FALSE(kv::hostCallback(mu, ours, "other.example", 2200, "ssh-ed25519", blob, fp));
  auto hashed = run({"ssh-keygen", "-H", "-f", ours});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  const std::string text = readFile(ours);
  ASSERT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  ASSERT_EQ(text.find("other.example"), std::string::npos) << text;
  EXPECT_FALSE(kv::hostCallback(mu, ours, f.host, f.port, "ssh-ed25519", blob, ""));
  EXPECT_FALSE(kv::hostCallback(mu, ours, "other.example", 2200, "ssh-ed25519", blob, ""));
  // The hashed names still pin the key: another key for the same host is a change.
  kv::Ed25519Key other;
  ASSERT_FALSE(kv::generateEd25519Key(other));
  std::string otherBlob = kv::ed25519PublicBlob(other.publicKey);
  kv::Err err = kv::hostCallback(mu, ours, f.host, f.port, "ssh-ed25519", otherBlob, kv::fingerprintSHA256(otherBlob));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->hasCode("HOST_KEY_CHANGED")) << err->text();
  EXPECT_EQ(readFile(ours), text);
}
