// Our private key files as OpenSSH's own ssh-keygen reads them.
#include "src/ssh_keys.hpp"
#include "src/catalog_types.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kvtest;

namespace {

std::string writeKeyFile(const TempDir& dir, const std::string& name, const kv::Ed25519Key& key,
                         const std::string& comment) {
  std::string path = dir / name;
  std::string pem = kv::openSSHPrivateKeyFile(key, comment);
  writeFile(path, pem);
  kv::wipeString(pem);
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace

TEST(SshKeysWithOpenSSH, SshKeygenReadsOurFileAndAgreesOnLineAndFingerprint) {
  TempDir dir;
  const std::string comments[] = {"deploy key", "ключ"};
  for (const auto& comment : comments) {
    kv::Ed25519Key key;
    ASSERT_FALSE(kv::generateEd25519Key(key));
    std::string blob = kv::ed25519PublicBlob(key.publicKey);
    std::string path = writeKeyFile(dir, "id", key, comment);

    auto pub = run({"ssh-keygen", "-y", "-f", path});
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, kv::authorizedKeyLine(blob) + " " + comment + "\n");

    auto fp = run({"ssh-keygen", "-l", "-E", "sha256", "-f", path});
    ASSERT_EQ(fp.status, 0) << fp.err;
    EXPECT_EQ(fp.out, "256 " + kv::fingerprintSHA256(blob) + " " + comment + " (ED25519)\n");

    // A signature made with our file verifies against our public line: the secret half is right.
    std::string data = dir / "data";
    writeFile(data, "payload");
    auto sign = run({"ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f", path, data});
    ASSERT_EQ(sign.status, 0) << sign.err;
    writeFile(dir / "allowed_key", kv::authorizedKeyLine(blob) + "\n");
    auto check = run({"ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-f", dir / "allowed_key", "-s", data + ".sig"},
                     std::chrono::seconds(30), "payload");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::remove((data + ".sig").c_str());
    std::remove(path.c_str());
  }
}
