#include "base/encoding.hpp"
#include "base/wipe.hpp"
#include "src/ssh_keys.hpp"
#include "src/vault_payload.hpp"
#include "src/vault_private_key.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kv;

namespace {

// ssh-keygen -t ed25519 -N 'secret pass': the new OpenSSH format, bcrypt KDF.
constexpr const char* kEncryptedOpenSSHKey = R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABDSF4Hp+G
sZR2PrJRvHhnRsAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIIBI1i29pHKEA1PR
YkEWHNhtOnAkxzVWbZYZSMqGxiR4AAAAkBlM6D62i20yZGfEQNvlEwxBSAMeEthyVymSbj
zCyqJk6L8Lkm74Ce7rVzvGyVAVBuma1lPfGucXx6Kq/aD9aph6xDwEj+PLAOmbj3lUxa79
7hbpv1YtbLd95kyO5aiNwW3v1cMpvtcEpHBMsqmq2byhxjwnDhMfZ6A2Ph4SWowS/Kd1aq
qQMSNL0prmAbmnIw==
-----END OPENSSH PRIVATE KEY-----
)";
// ssh-keygen -t ecdsa -m PEM -N 'secret pass': the legacy PEM form with its own encryption header.
constexpr const char* kEncryptedPEMKey = R"(-----BEGIN EC PRIVATE KEY-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-128-CBC,DF0F57039AD8EE736EACD2AC7A9C2C97

nIJ+tk1aCVkWiJPYb9i5Wqd82ftJv2pyWT833wgLbStlGONTXxPmXl2CoRuHDKkz
K7uoZjkCe9JXug40ewj59OfSVGVPX/BlHECIouwADgcBXtiajn3jAUEd/PxXOTdj
cKIDnwrMwTbhb4brnbdQMSdTUeSs+qwPQnyHw0ynS18=
-----END EC PRIVATE KEY-----
)";
constexpr const char* kPlainPEMKey = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIBUK/d4isYVxLkLMB31XauvV2ECUNr8gskiyXtUhvYBRoAoGCCqGSM49
AwEHoUQDQgAEz736lFMaq97cPAr0HlyyfOosB4wuxsjUQIF9BPPP+oCP/QI40X7o
1whjkLM0O7SXXARJD767YEJ4rQXb9hI9YQ==
-----END EC PRIVATE KEY-----
)";

const std::string kVaultId = base64URLEncode(std::string(32, '\x11'));
const std::string kFingerprint = "SHA256:" + base64EncodeUnpadded(std::string(32, '\x07'));

std::string plainOpenSSHKey() {
  Ed25519Key k;
  EXPECT_FALSE(generateEd25519Key(k));
  return openSSHPrivateKeyFile(k, "vault test");
}

vaultRecord record(const std::string& id) {
  vaultRecord r;
  r.connectionId = id;
  r.host = "db.example.net";
  r.port = 2222;
  r.user = "ops";
  r.hostFingerprint = kFingerprint;
  r.password = "pw";
  return r;
}

std::string check(const std::vector<vaultRecord>& list, int64_t version = 1, const std::string& id = kVaultId) {
  auto err = validateVaultPayload(version, id, &list);
  return err ? err->toRPC().code + " " + err->text() : "";
}

const std::string kRecordError = "CLOUD_VAULT_INVALID_DATA Invalid credential record";
const std::string kHostError = "CLOUD_VAULT_INVALID_DATA Invalid host identity";
const std::string kBindingError = "CLOUD_VAULT_INVALID_DATA A saved password requires a verified host identity";
const std::string kKeyError = "CLOUD_VAULT_INVALID_DATA Invalid SSH private key";
const std::string kVaultError = "CLOUD_VAULT_INVALID_DATA Invalid credential vault";

}  // namespace

TEST(VaultPayload, ListVersionAndVaultId) {
  std::vector<vaultRecord> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(record("c" + std::to_string(i)));
  EXPECT_EQ(check(thousand), "");
  thousand.push_back(record("c1000"));
  EXPECT_EQ(check(thousand), kVaultError);
  EXPECT_EQ(check({}), "");
  EXPECT_EQ(check({}, 2), kVaultError);
  EXPECT_EQ(check({}, 0), kVaultError);
  EXPECT_EQ(validateVaultPayload(1, kVaultId, nullptr)->text(), "Invalid credential vault");
  EXPECT_EQ(check({}, 1, kVaultId + "="), "CLOUD_VAULT_INVALID_DATA Invalid encrypted vault format");
  // The list's own faults come before the vault id's, the vault id's before any record's.
  EXPECT_EQ(validateVaultPayload(2, "x", nullptr)->text(), "Invalid credential vault");
  EXPECT_EQ(check({vaultRecord{}}, 1, "x"), "CLOUD_VAULT_INVALID_DATA Invalid encrypted vault format");
}

TEST(VaultPayload, RecordShape) {
  using Change = std::function<void(vaultRecord&)>;
  struct Case {
    const char* what;
    Change change;
    std::string error;
  } cases[] = {
      {"as given", [](vaultRecord&) {}, ""},
      {"id empty", [](vaultRecord& r) { r.connectionId = ""; }, kRecordError},
      {"id padded", [](vaultRecord& r) { r.connectionId = " a"; }, kRecordError},
      {"id of 101 bytes", [](vaultRecord& r) { r.connectionId = std::string(101, 'i'); }, kRecordError},
      {"id not ASCII", [](vaultRecord& r) { r.connectionId = "сервер"; }, ""},
      {"host blank", [](vaultRecord& r) { r.host = " \t"; }, kRecordError},
      {"host of 253 bytes", [](vaultRecord& r) { r.host = std::string(253, 'h'); }, ""},
      {"host of 254 bytes", [](vaultRecord& r) { r.host = std::string(254, 'h'); }, kRecordError},
      {"host with a slash", [](vaultRecord& r) { r.host = "h/x"; }, kRecordError},
      {"host with a space", [](vaultRecord& r) { r.host = "h x"; }, kRecordError},
      {"host with a control", [](vaultRecord& r) { r.host = "h\x7f"; }, kRecordError},
      {"host not an address", [](vaultRecord& r) { r.host = "h:22"; }, kRecordError},
      {"host IPv6", [](vaultRecord& r) { r.host = "[2001:db8::1]"; }, ""},
      {"user blank", [](vaultRecord& r) { r.user = ""; }, kRecordError},
      {"user of 129 bytes", [](vaultRecord& r) { r.user = std::string(129, 'u'); }, kRecordError},
      {"user with a line feed", [](vaultRecord& r) { r.user = "a\nb"; }, kRecordError},
      {"port 0", [](vaultRecord& r) { r.port = 0; }, kRecordError},
      {"port 65536", [](vaultRecord& r) { r.port = 65536; }, kRecordError},
      {"port 65535", [](vaultRecord& r) { r.port = 65535; }, ""},
      {"key name of 101 bytes", [](vaultRecord& r) { r.keyName = std::string(101, 'k'); }, kRecordError},
      {"key name with a tab", [](vaultRecord& r) { r.keyName = "a\tb"; }, kRecordError},
      {"password of 4096 bytes", [](vaultRecord& r) { r.password = std::string(4096, 'p'); }, ""},
      {"password of 4097 bytes", [](vaultRecord& r) { r.password = std::string(4097, 'p'); }, kRecordError},
      {"passphrase of 4097 bytes", [](vaultRecord& r) { r.passphrase = std::string(4097, 'p'); }, kRecordError},
      {"private key of 65537 bytes", [](vaultRecord& r) { r.privateKey = std::string(65537, 'k'); }, kRecordError},
      {"neither key nor password", [](vaultRecord& r) { r.password.clear(); }, kRecordError},
      {"password with NUL", [](vaultRecord& r) { r.password = std::string("a\0b", 3); }, kRecordError},
      {"passphrase with NUL", [](vaultRecord& r) { r.passphrase = std::string("a\0b", 3); }, kRecordError},
      {"password not UTF-8", [](vaultRecord& r) { r.password = "\xc3"; }, kRecordError},
      {"passphrase not UTF-8", [](vaultRecord& r) { r.passphrase = "\xff"; }, kRecordError},
      {"password with controls", [](vaultRecord& r) { r.password = "tab\there \x01"; }, ""},
  };
  for (const auto& c : cases) {
    vaultRecord r = record("a");
    c.change(r);
    EXPECT_EQ(check({r}), c.error) << c.what;
  }
  EXPECT_EQ(check({record("a"), record("b"), record("a")}), kRecordError) << "a repeated id";
}

TEST(VaultPayload, HostIdentityAndPasswordBinding) {
  const std::string digest = base64EncodeUnpadded(std::string(32, '\x07'));
  struct Case {
    std::string fingerprint, password, error;
  } cases[] = {
      {kFingerprint, "pw", ""},
      {"", "pw", kBindingError},
      {"SHA256", "pw", kHostError},
      {"SHA256:", "pw", kHostError},
      {"sha256:" + digest, "pw", kHostError},
      {"SHA256:" + digest + "=", "pw", kHostError},
      {"SHA256:" + base64EncodeUnpadded(std::string(31, '\x07')), "pw", kHostError},
      {"SHA256:" + base64URLEncode(std::string(32, '\xfb')), "pw", kHostError},
      {"SHA256:" + digest.substr(0, 42) + "B", "pw", kHostError},  // a non-zero unused bit
      {"MD5:" + digest, "", kHostError},
  };
  for (const auto& c : cases) {
    vaultRecord r = record("a");
    r.hostFingerprint = c.fingerprint;
    r.password = c.password;
    if (c.password.empty()) r.privateKey = kPlainPEMKey;
    EXPECT_EQ(check({r}), c.error) << c.fingerprint;
  }
  // A record with a key and no fingerprint is valid: the key proves nothing to a wrong server.
  vaultRecord keyOnly = record("a");
  keyOnly.password.clear();
  keyOnly.hostFingerprint.clear();
  keyOnly.privateKey = plainOpenSSHKey();
  EXPECT_EQ(check({keyOnly}), "");
}

// An encrypted key counts as parsed: the passphrase is not tried here.
TEST(VaultPayload, PrivateKeyParsesOrNeedsAPassphrase) {
  std::string plain = plainOpenSSHKey();
  EXPECT_EQ(parsePrivateKeyText(plain), PrivateKeyParse::kParsed);
  EXPECT_EQ(parsePrivateKeyText(kPlainPEMKey), PrivateKeyParse::kParsed);
  EXPECT_EQ(parsePrivateKeyText(kEncryptedOpenSSHKey), PrivateKeyParse::kNeedsPassphrase);
  EXPECT_EQ(parsePrivateKeyText(kEncryptedPEMKey), PrivateKeyParse::kNeedsPassphrase);
  std::string broken = plain;
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string key, passphrase, error;
  } cases[] = {
      {plain, "", ""},
      {kEncryptedOpenSSHKey, "", ""},
      {kEncryptedOpenSSHKey, "wrong passphrase", ""},
      {kEncryptedPEMKey, "", ""},
      {"not a key", "", kKeyError},
      {plain.substr(0, plain.size() / 2), "", kKeyError},
      {broken, "", kKeyError},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFLBgPMO0N7+jsv9NKGpYl8Mr50xhWlL7zVqZkXJ06p5", "", kKeyError},
  };
  for (const auto& c : cases) {
    vaultRecord r = record("a");
    r.password.clear();
    r.privateKey = c.key;
    r.passphrase = c.passphrase;
    EXPECT_EQ(check({r}), c.error) << c.key.substr(0, 40);
  }
  wipeString(plain);
}

// The checks run in their order: a record's shape first, then its fingerprint, then the binding,
// then the key; and the first failing record decides.
TEST(VaultPayload, FirstFailureDecides) {
  vaultRecord shapeAndHost = record("a");
  shapeAndHost.port = 0;
  shapeAndHost.hostFingerprint = "bad";
  vaultRecord hostAndKey = record("a");
  hostAndKey.hostFingerprint = "bad";
  hostAndKey.privateKey = "not a key";
  vaultRecord bindingAndKey = record("a");
  bindingAndKey.hostFingerprint.clear();
  bindingAndKey.privateKey = "not a key";
  vaultRecord badKey = record("b");
  badKey.privateKey = "not a key";
  EXPECT_EQ(check({shapeAndHost}), kRecordError);
  EXPECT_EQ(check({hostAndKey}), kHostError);
  EXPECT_EQ(check({bindingAndKey}), kBindingError);
  EXPECT_EQ(check({badKey, shapeAndHost}), kKeyError);
}
