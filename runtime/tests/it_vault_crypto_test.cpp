// The envelope as another implementation reads and writes it: the key from the `argon2` tool
// (the same library, its own command line), the cipher from Python's `cryptography` (AESGCM),
// and the additional data as docs/vault-envelope.md spells it.
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "src/vault_crypto.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

using namespace kv;

namespace {

const std::string kPassword = "correct horse battery";
const std::string kAccount = "acct-42";

// argv: envelope file, key hex, account. Prints the plaintext.
constexpr const char* kOpenWithAESGCM = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
env = json.load(open(sys.argv[1]))
d = lambda s: base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
aad = b"kestrelvane-vault-v1:" + sys.argv[3].encode() + b"|" + env["vaultId"].encode()
sys.stdout.buffer.write(AESGCM(bytes.fromhex(sys.argv[2])).decrypt(d(env["nonce"]), d(env["ciphertext"]), aad))
)";

// argv: key hex, account, vault id, plaintext. Prints nonce and ciphertext, one a line.
constexpr const char* kSealWithAESGCM = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
e = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
nonce = os.urandom(12)
aad = b"kestrelvane-vault-v1:" + sys.argv[2].encode() + b"|" + sys.argv[3].encode()
print(e(nonce)); print(e(AESGCM(bytes.fromhex(sys.argv[1])).encrypt(nonce, sys.argv[4].encode(), aad)))
)";

// Derives the key with the command-line tool. The salt is given as raw text here, while both tests
// put the same 16 bytes into the envelope as base64url, so the two literals must change together.
// The password goes in on standard input without a newline, which the tool would hash as part of
// it.
std::string toolKeyHex() {
  // Three passes, 2^16 KiB (64 MiB) of memory, four lanes and a 32-byte key, which -r prints as 64
  // hex digits.
  auto r = kvtest::run({"argon2", "0123456789abcdef", "-id", "-t", "3", "-m", "16", "-p", "4", "-l", "32", "-r"},
                       std::chrono::seconds(60), kPassword);
  // ASSERT_EQ needs a void function, so a failed run is only recorded here and the caller carries
  // on with whatever was printed.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// The private key and passphrase stay unset because the first test checks that such fields are
// missing from the payload. The password mixes Cyrillic, quotes and markup characters to exercise
// JSON escaping and UTF-8.
vaultRecord keyRecord() {
  vaultRecord r;
  r.connectionId = "srv-1";
  r.host = "192.0.2.7";
  r.port = 2200;
  r.user = "root";
  r.hostFingerprint = "SHA256:" + base64EncodeUnpadded(std::string(32, '\x42'));
  r.password = "пароль \"quoted\" <&>";
  r.keyName = "deploy key";
  return r;
}

}  // namespace

TEST(VaultEnvelopeInterop, OpensOutsideTheRuntime) {
  vaultEnvelope identity;
  identity.vaultId = base64URLEncode(std::string(32, '\x21'));
  identity.salt = base64URLEncode("0123456789abcdef");
  auto key = vaultPasswordKey(kPassword, identity.salt);
  ASSERT_TRUE(key);
  const std::string hex = toolKeyHex();
  // Comparing the keys first means that a later decryption failure points at the cipher, the
  // encoding or the additional data, not at key derivation.
  ASSERT_EQ(hex, hexLower(key->view())) << "the tool and the runtime derive the same key";

  auto sealed = vaultSeal(kAccount, key->view(), {keyRecord()}, identity);
  ASSERT_TRUE(sealed) << sealed.error().text();
  kvtest::TempDir tmp;
  Json envelope = {{"version", sealed->version},
                   {"vaultId", sealed->vaultId},
                   {"salt", sealed->salt},
                   {"nonce", sealed->nonce},
                   {"ciphertext", sealed->ciphertext}};
  kvtest::writeFile(tmp / "envelope.json", envelope.dump());
  auto opened = kvtest::run({"/usr/bin/python3", "-c", kOpenWithAESGCM, tmp / "envelope.json", hex, kAccount});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto payload = parseJSON(opened.out);
  ASSERT_TRUE(payload) << opened.out;
  EXPECT_EQ((*payload)["version"], 1);
  EXPECT_EQ((*payload)["vaultId"], identity.vaultId);
  ASSERT_EQ((*payload)["records"].size(), 1u);
  const Json& r = (*payload)["records"][0];
  EXPECT_EQ(r["connectionId"], "srv-1");
  EXPECT_EQ(r["port"], 2200);
  EXPECT_EQ(r["password"], keyRecord().password);
  EXPECT_FALSE(r.contains("privateKey")) << "empty fields are left out";
  EXPECT_FALSE(r.contains("passphrase"));

  // The account becomes "acct-42x" while key, nonce and ciphertext stay the same, so only the
  // additional data differs. The tag check then raises in Python and the script exits nonzero.
  auto other = kvtest::run({"/usr/bin/python3", "-c", kOpenWithAESGCM, tmp / "envelope.json", hex, kAccount + "x"});
  EXPECT_NE(other.status, 0) << "another account's AAD does not open it";
}

TEST(VaultEnvelopeInterop, OpensWhatAnotherImplementationSealed) {
  const std::string vaultId = base64URLEncode(std::string(32, '\x22'));
  const std::string hex = toolKeyHex();
  // Written by hand so that the runtime's own serializer has no part in it. The values are
  // inserted unescaped and must not contain quotes or backslashes.
  const std::string plaintext = R"({"version":1,"vaultId":")" + vaultId +
                                R"(","records":[{"connectionId":"z","host":"h.example","port":22,"user":"u",)"
                                R"("hostFingerprint":")" + keyRecord().hostFingerprint +
                                R"(","password":"pw"}]})";
  auto sealed = kvtest::run({"/usr/bin/python3", "-c", kSealWithAESGCM, hex, kAccount, vaultId, plaintext});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  vaultEnvelope e;
  e.version = 1;
  e.vaultId = vaultId;
  e.salt = base64URLEncode("0123456789abcdef");
  e.nonce = sealed.out.substr(0, sealed.out.find('\n'));
  // The script prints two lines. A 12-byte nonce encodes to 16 characters, so the ciphertext
  // starts at offset 17 and its length is the total minus 18: the nonce and both newlines.
  e.ciphertext = sealed.out.substr(e.nonce.size() + 1, sealed.out.size() - e.nonce.size() - 2);
  // The ciphertext was sealed with the tool's key but is opened with the runtime's, so this also
  // depends on both derivations agreeing.
  auto key = vaultPasswordKey(kPassword, e.salt);
  ASSERT_TRUE(key);
  auto records = vaultOpen(kAccount, key->view(), e);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].host, "h.example");
  EXPECT_EQ((*records)[0].password, "pw");
}
