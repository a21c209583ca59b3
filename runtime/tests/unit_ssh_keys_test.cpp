/*
 * Tests the SSH wire helpers and the Ed25519 key output against references held outside the
 * writer: a fixed key line with its fingerprint, OpenSSL's derivation of a public key, and a
 * parser for the private key file. A generated key goes through openSSHPrivateKeyFile, and
 * parseKeyFile strips the armour, decodes the body and fills a ParsedKeyFile that the test
 * compares with the key. The parser shares base64Decode and WireReader with the library, so the
 * reader is also tested on literal bytes.
 */
#include "base/encoding.hpp"
#include "src/ssh_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace kv;

namespace {

// A public key and its fingerprint as OpenSSH's ssh-keygen printed them.
constexpr const char* kOpenSSHLine = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFLBgPMO0N7+jsv9NKGpYl8Mr50xhWlL7zVqZkXJ06p5";
constexpr const char* kOpenSSHFingerprint = "SHA256:GD2Ihkl+lWEN9ZKnc3H1qzpGWrWmYGBPq2En7wFF7F0";

// Takes everything after the first space as base64, so the line must not carry a trailing comment;
// the decoded value is used without a check.
std::string blobOfLine(const std::string& line) { return *base64Decode(line.substr(line.find(' ') + 1)); }

// What OpenSSL derives as the public key of a seed.
std::string publicOfSeed(const std::string& seed) {
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  std::string pub(32, '\0');
  // The length is passed in as the buffer's size and comes back as the number of bytes written.
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(p, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(p);
  return pub;
}

struct ParsedKeyFile {
  std::string cipher, kdf, kdfOptions, publicBlob;
  // The two check numbers start out different, so a structure that was never filled cannot pass
  // the test for equality.
  uint32_t keys = 0, check1 = 0, check2 = 1;
  std::string type, pub, priv, comment, padding;
  size_t sectionBytes = 0;
};

// An independent reading of the file, so that a writer fault does not cancel out.
::testing::AssertionResult parseKeyFile(const std::string& pem, ParsedKeyFile& out) {
  std::string begin = std::string(kOpenSSHKeyBegin) + "\n", end = std::string(kOpenSSHKeyEnd) + "\n";
  // The size test comes before the comparison at the end and guards its subtraction. It also keeps
  // the two marker lines from overlapping, so the length of the body below cannot go negative.
  if (pem.rfind(begin, 0) != 0 || pem.size() < begin.size() + end.size() ||
      pem.compare(pem.size() - end.size(), end.size(), end) != 0)
    return ::testing::AssertionFailure() << "armour missing";
  std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::string joined;
  for (size_t pos = 0; pos < body.size();) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) return ::testing::AssertionFailure() << "last line without LF";
    std::string line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find('\r') != std::string::npos) return ::testing::AssertionFailure() << "CR in the file";
    // `pos` already points past this line, so pos == body.size() marks the last one. All others
    // must have 64 characters: 132 characters of base64 come as 64, 64 and 4.
    if (line.size() != 64 && pos != body.size()) return ::testing::AssertionFailure() << "line of " << line.size();
    if (line.empty() || line.size() > 64) return ::testing::AssertionFailure() << "bad last line";
    joined += line;
  }
  auto raw = base64Decode(joined);
  if (!raw) return ::testing::AssertionFailure() << "body is not base64";
  // The views below point into the decoded bytes, so the fields are copied into strings before
  // this function returns.
  std::string_view data = *raw;
  if (data.substr(0, kOpenSSHKeyMagic.size()) != kOpenSSHKeyMagic) return ::testing::AssertionFailure() << "magic";
  WireReader r(data.substr(kOpenSSHKeyMagic.size()));
  std::string_view cipher, kdf, opts, blob, section;
  // done() makes bytes after the private section an error.
  if (!r.string(cipher) || !r.string(kdf) || !r.string(opts) || !r.uint32(out.keys) || !r.string(blob) ||
      !r.string(section) || !r.done())
    return ::testing::AssertionFailure() << "outer structure";
  out.cipher = cipher, out.kdf = kdf, out.kdfOptions = opts, out.publicBlob = blob;
  out.sectionBytes = section.size();
  WireReader s(section);
  std::string_view type, pub, priv, comment;
  if (!s.uint32(out.check1) || !s.uint32(out.check2) || !s.string(type) || !s.string(pub) || !s.string(priv) ||
      !s.string(comment))
    return ::testing::AssertionFailure() << "private section";
  // What is left after the comment is taken as padding, whatever it holds; the test judges its
  // length and values.
  out.type = type, out.pub = pub, out.priv = priv, out.comment = comment, out.padding = s.rest();
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(SshWire, WritesBigEndianAndReadsOnlyWithinBounds) {
  std::string out;
  putUint32(out, 0x01020304);
  putString(out, "ab");
  // The length of 10 is given because the literal contains NUL bytes: 4 for the number, 4 for the
  // length 2, then "ab". The literal is split since "a" and "b" would otherwise be read as further
  // hex digits.
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x00\x00\x00\x02" "ab", 10));

  WireReader r(out);
  uint32_t v = 0;
  std::string_view s;
  ASSERT_TRUE(r.uint32(v));
  EXPECT_EQ(v, 0x01020304u);
  ASSERT_TRUE(r.string(s));
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.uint32(v));

  // A length beyond the data is refused and consumes nothing.
  std::string truncated("\x00\x00\x00\x05" "abcd", 8);
  WireReader t(truncated);
  EXPECT_FALSE(t.string(s));
  EXPECT_EQ(t.rest().size(), 8u);
  // In 32-bit arithmetic this length plus its own 4 bytes wraps to 3, which would seem to fit into
  // the 5 bytes present.
  std::string huge("\xff\xff\xff\xff" "a", 5);
  EXPECT_FALSE(WireReader(huge).string(s));
  EXPECT_EQ(keyTypeOfBlob(truncated), "");
}

// The blob has 51 bytes: 4 + 11 for the type and 4 + 32 for the key. The fingerprint is base64
// without the closing "=", so 32 bytes of hash give 43 characters.
TEST(SshKeys, LineAndFingerprintMatchOpenSSH) {
  std::string blob = blobOfLine(kOpenSSHLine);
  EXPECT_EQ(keyTypeOfBlob(blob), "ssh-ed25519");
  EXPECT_EQ(authorizedKeyLine(blob), kOpenSSHLine);
  EXPECT_EQ(fingerprintSHA256(blob), kOpenSSHFingerprint);
  // The blob is type then the 32-byte key.
  EXPECT_EQ(ed25519PublicBlob(blob.substr(blob.size() - 32)), blob);
}

TEST(SshKeys, GeneratedPairsAreFreshAndConsistent) {
  Ed25519Key a, b;
  // The generator returns an error, so a false result means success.
  ASSERT_FALSE(generateEd25519Key(a));
  ASSERT_FALSE(generateEd25519Key(b));
  ASSERT_EQ(a.seed.size(), 32u);
  ASSERT_EQ(a.publicKey.size(), 32u);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(publicOfSeed(a.seed), a.publicKey);
}

TEST(SshKeys, PrivateKeyFileFollowsTheOpenSSHFormat) {
  Ed25519Key key;
  ASSERT_FALSE(generateEd25519Key(key));
  struct Case {
    // The comment's length decides the padding. The section has 131 bytes before the comment's
    // text: 8 of check numbers, 15 for the type, 36 for the public key, 68 for the private key and
    // 4 for the comment's length. An empty comment thus needs 5 bytes to reach 136, "a" needs 4,
    // and 100 characters need 1.
    std::string comment;
  } cases[] = {{""}, {"a"}, {"deploy key"}, {"ключ для прод-сервера"}, {std::string(100, 'x')}};
  for (const auto& c : cases) {
    std::string pem = openSSHPrivateKeyFile(key, c.comment);
    ParsedKeyFile f;
    ASSERT_TRUE(parseKeyFile(pem, f)) << c.comment << "\n" << pem;
    EXPECT_EQ(f.cipher, "none");
    EXPECT_EQ(f.kdf, "none");
    EXPECT_EQ(f.kdfOptions, "");
    EXPECT_EQ(f.keys, 1u);
    EXPECT_EQ(f.publicBlob, ed25519PublicBlob(key.publicKey));
    EXPECT_EQ(f.check1, f.check2);
    EXPECT_EQ(f.type, "ssh-ed25519");
    EXPECT_EQ(f.pub, key.publicKey);
    // The private field is the 32-byte seed followed by the public key, 64 bytes in all.
    EXPECT_EQ(f.priv, key.seed + key.publicKey);
    EXPECT_EQ(f.comment, c.comment);
    EXPECT_EQ(f.sectionBytes % 8, 0u) << c.comment;
    EXPECT_LT(f.padding.size(), 8u);
    // The padding counts up from 1, so three bytes of it are 1, 2, 3.
    for (size_t i = 0; i < f.padding.size(); ++i) EXPECT_EQ(f.padding[i], static_cast<char>(i + 1)) << c.comment;
  }
  // The check numbers are random, so two files of one key differ.
  ParsedKeyFile x, y;
  ASSERT_TRUE(parseKeyFile(openSSHPrivateKeyFile(key, "k"), x));
  ASSERT_TRUE(parseKeyFile(openSSHPrivateKeyFile(key, "k"), y));
  EXPECT_NE(x.check1, y.check1);
}
