#include "src/remote_paths.hpp"

#include <gtest/gtest.h>

TEST(CleanRemote, PosixLexicalRules) {
  struct Case { std::string in, out; } cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/../x", "/x"}, {"a/./b/..", "a"}, {"../../x", "../../x"},
      {"a/../../b", "../b"}, {".", "."}, {"./", "."}, {"/a/b/../../..", "/"}, {"a/", "a"},
  };
  for (auto& c : cases) EXPECT_EQ(*kv::cleanRemote(c.in), c.out) << c.in;
  for (std::string bad : {std::string("\0a", 2), std::string("a\0", 2), std::string("/x/\0/y", 6)}) {
    auto r = kv::cleanRemote(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().toRPC().code, "INVALID_PATH");
    EXPECT_EQ(r.error().text(), "A path cannot contain a zero byte");
  }
  EXPECT_EQ(kv::joinRemote("/home/u", "f.txt"), "/home/u/f.txt");
  EXPECT_EQ(kv::joinRemote("/", "etc"), "/etc");
  EXPECT_EQ(kv::remoteDir("/home/u/f.txt"), "/home/u");
  EXPECT_EQ(kv::remoteDir("f.txt"), ".");
  EXPECT_EQ(kv::remoteDir("/f"), "/");
}

TEST(SensitivePath, CredentialPiecesAnywhere) {
  for (const char* p : {"/home/u/.ssh/config", "/root/.AWS/credentials", "/srv/app/.env.production", "/etc/shadow",
                        "/opt/tls/server.PEM", "/home/u/id_rsa.pub", "vault-abc.json", "/srv/secrets",
                        "/x/com.harrowmerle.kestrelvane/catalog.json", "/k/server.\xE2\x84\xAA" "ey", "/x/.ENV"})
    EXPECT_TRUE(kv::sensitivePath(p)) << p;
  for (const char* p : {"/etc/shadow.bak", "/srv/.envrc", "/home/u/id_ecdsa", "/srv/secret", "/srv/vault.json",
                        "/srv/my-secrets", "/home/u/known_hosts", ""})
    EXPECT_FALSE(kv::sensitivePath(p)) << p;
}

TEST(ContentRules, TextRevisionAndPrivateKeys) {
  EXPECT_TRUE(kv::textFile(""));
  EXPECT_TRUE(kv::textFile("привет\n"));
  EXPECT_FALSE(kv::textFile(std::string("a\0b", 3)));
  EXPECT_FALSE(kv::textFile("bad \xff"));
  EXPECT_EQ(kv::revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(kv::secretContent("x\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\ny"));
  EXPECT_TRUE(kv::secretContent("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_TRUE(kv::secretContent("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  EXPECT_FALSE(kv::secretContent("ssh-ed25519 AAAA user@host"));
  EXPECT_FALSE(kv::secretContent("-----BEGIN CERTIFICATE-----"));
  EXPECT_FALSE(kv::secretContent("-----BEGIN PUBLIC KEY-----"));
  EXPECT_FALSE(kv::secretContent("private key-----"));
  // A terminal log of grep's coloured output: the marker as the terminal showed it.
  EXPECT_TRUE(kv::secretContent("Script started\n-----BEGIN OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----\r\n"));
  EXPECT_TRUE(kv::secretContent("-----BEGIN PGP \x1b[7mPRIVATE\x1b[27m KEY BLOCK-----"));
  EXPECT_FALSE(kv::secretContent("PRIVATE\r\nKEY-----"));
}
