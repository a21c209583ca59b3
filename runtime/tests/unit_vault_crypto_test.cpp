#include "base/encoding.hpp"
#include "src/vault_crypto.hpp"
#include "src/vault_payload.hpp"

#include <argon2.h>
#include <algorithm>
#include <gtest/gtest.h>

using namespace kv;

namespace {

const std::string kAccount = "user_7f3a";
const std::string kKey(32, '\x5a');

template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().toRPC().code + " " + r.error().text();
}
std::string errorOf(const Err& e) { return e ? e->toRPC().code + " " + e->text() : ""; }

const std::string kBadFormat = "CLOUD_VAULT_INVALID_DATA Invalid encrypted vault format";
const std::string kBadPayload = "CLOUD_VAULT_INVALID_DATA Invalid decrypted vault format";
const std::string kBadVault = "CLOUD_VAULT_INVALID_DATA Invalid credential vault";
const std::string kRefused = "CLOUD_VAULT_PASSWORD The vault password was not accepted or encrypted data was changed";

std::string b64(size_t n, char fill) { return base64URLEncode(std::string(n, fill)); }

vaultEnvelope identity() {
  vaultEnvelope id;
  id.vaultId = b64(32, '\x11');
  id.salt = base64URLEncode("0123456789abcdef");
  return id;
}

vaultRecord passwordRecord(const std::string& id) {
  vaultRecord r;
  r.connectionId = id;
  r.host = "10.0.0.5";
  r.port = 22;
  r.user = "deploy";
  r.hostFingerprint = "SHA256:" + base64EncodeUnpadded(std::string(32, '\x07'));
  r.password = "hunter2 with spaces";
  return r;
}

std::vector<std::string> ids(const std::vector<vaultRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.connectionId);
  return out;
}

// An envelope of any plaintext, sealed as vaultSeal would (same key, AAD and nonce size).
vaultEnvelope sealText(const std::string& text, const std::string& account = kAccount) {
  vaultEnvelope e = identity();
  e.version = 1;
  std::string nonce(12, '\x33');
  e.nonce = base64URLEncode(nonce);
  e.ciphertext = base64URLEncode(*vaultAEAD::make(kKey)->seal(nonce, text, vaultAAD(account, e.vaultId)));
  return e;
}

std::string hexOf(const SecretBuffer& b) { return hexLower(b.view()); }

}  // namespace

// The library reproduces RFC 9106's Argon2id vector (section 5.3): secret and associated data
// included, which the vault itself does not use.
TEST(VaultPasswordKey, LibraryMatchesRfc9106Vector) {
  std::string pwd(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), ad(12, '\x04');
  unsigned char out[32];
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = sizeof out;
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = 32;
  ctx.salt = reinterpret_cast<uint8_t*>(salt.data());
  ctx.saltlen = 16;
  ctx.secret = reinterpret_cast<uint8_t*>(secret.data());
  ctx.secretlen = 8;
  ctx.ad = reinterpret_cast<uint8_t*>(ad.data());
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(hexLower(std::string_view(reinterpret_cast<char*>(out), 32)),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// `argon2 0123456789abcdef -id -t 3 -m 16 -p 4 -l 32 -r` of the same password prints this key.
TEST(VaultPasswordKey, MatchesTheArgon2ToolAndKeepsEveryByte) {
  const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";
  auto key = vaultPasswordKey("correct horse battery", salt);
  ASSERT_TRUE(key) << errorOf(key);
  EXPECT_EQ(hexOf(*key), "5220483d4ba1637c5d5df43b377a7f6aed39a6159693d0029a3e4f76d50669ab");
  // Nothing is trimmed: spaces around the password change the key, and so does another salt.
  auto spaced = vaultPasswordKey(" correct horse battery ", salt);
  auto salted = vaultPasswordKey("correct horse battery", base64URLEncode("0123456789abcdeg"));
  ASSERT_TRUE(spaced && salted);
  EXPECT_NE(hexOf(*spaced), hexOf(*key));
  EXPECT_NE(hexOf(*salted), hexOf(*key));
}

TEST(VaultPasswordKey, LengthInBytesNoNulValidUtf8) {
  const std::string salt = base64URLEncode("0123456789abcdef");
  const std::string refused = "INVALID_PARAMS Vault password must contain 12–128 UTF-8 bytes";
  std::string twelveTwoByte;
  for (int i = 0; i < 12; ++i) twelveTwoByte += "ж";  // 12 letters, 24 bytes
  struct Case {
    std::string password, error;
  } cases[] = {
      {std::string(11, 'a'), refused},
      {std::string(12, 'a'), ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), refused},
      {twelveTwoByte, ""},
      {std::string("abcdef\0ghijkl", 13), refused},
      {"abcdefghijk\xff", refused},
      {"ж" + std::string(9, 'a'), refused},  // 10 letters, 11 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(vaultPasswordKey(c.password, salt)), c.error) << c.password.size();
  EXPECT_EQ(errorOf(vaultPasswordKey(std::string(12, 'a'), salt + "=")), kBadFormat);
}

TEST(VaultDecode, OnlyTheCanonicalSpelling) {
  const std::string id = base64URLEncode(std::string(31, '\xfb') + "\x01");  // uses "-" and "_"
  ASSERT_EQ(id.size(), 43u);
  std::string unusedBits = id;
  unusedBits.back() = 'F';  // "E" = 000100 is the canonical last digit; "F" sets an unused bit
  ASSERT_EQ(id.back(), 'E');
  struct Case {
    std::string text;
    size_t n;
    bool ok;
  } cases[] = {
      {id, 32, true},
      {id + "=", 32, false},
      {id.substr(0, 20) + "\n" + id.substr(20), 32, false},
      {id.substr(0, 20) + "\r\n" + id.substr(20), 32, false},
      {unusedBits, 32, false},
      {base64Encode(std::string(31, '\xfb') + "\x01"), 32, false},  // standard alphabet, padded
      {id, 31, false},
      {id, 33, false},
      {"", 0, true},
      {"", 1, false},
      {" " + id, 32, false},
  };
  for (const auto& c : cases) {
    auto r = vaultDecode(c.text, c.n);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(errorOf(r), kBadFormat);
    }
  }
  EXPECT_EQ(*vaultDecode(id, 32), std::string(31, '\xfb') + "\x01");
}

TEST(VaultRandom, FreshBytesAsBase64url) {
  auto a = vaultRandom(32), b = vaultRandom(32), s = vaultRandom(16);
  ASSERT_TRUE(a && b && s);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(s->size(), 22u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(vaultDecode(*a, 32));
}

// Every shape fault is found before anything is decrypted: with a key that would make the cipher
// refuse (31 bytes), the envelope's own error is the one returned.
TEST(VaultEnvelope, CheckedBeforeDecryption) {
  auto good = sealText(R"({"version":1,"vaultId":")" + identity().vaultId + R"(","records":[]})");
  ASSERT_FALSE(validateVaultEnvelope(good));
  auto with = [&](auto change) {
    vaultEnvelope e = good;
    change(e);
    return e;
  };
  const vaultEnvelope faulty[] = {
      with([](vaultEnvelope& e) { e.version = 2; }),
      with([](vaultEnvelope& e) { e.version = 0; }),
      with([](vaultEnvelope& e) { e.ciphertext = std::string(21, 'A'); }),
      with([](vaultEnvelope& e) { e.ciphertext = std::string(2796204, 'A'); }),
      with([](vaultEnvelope& e) { e.ciphertext += "="; }),
      with([](vaultEnvelope& e) { e.vaultId += "="; }),
      with([](vaultEnvelope& e) { e.vaultId.insert(10, "\n"); }),
      with([](vaultEnvelope& e) { e.salt = b64(15, 'x'); }),
      with([](vaultEnvelope& e) { e.nonce = b64(16, 'x'); }),
      with([](vaultEnvelope& e) { e.nonce.clear(); }),
  };
  for (const auto& e : faulty) {
    EXPECT_EQ(errorOf(validateVaultEnvelope(e)), kBadFormat) << e.ciphertext.size();
    EXPECT_EQ(errorOf(vaultOpen(kAccount, std::string(31, 'k'), e)), kBadFormat);
  }
  // 22 characters (16 bytes, the tag alone) is a valid shape; so is the largest ciphertext.
  EXPECT_FALSE(validateVaultEnvelope(with([](vaultEnvelope& e) { e.ciphertext = b64(16, 'q'); })));
  EXPECT_FALSE(validateVaultEnvelope(with([](vaultEnvelope& e) { e.ciphertext = b64(2 * 1024 * 1024, 'q'); })));
  EXPECT_EQ(errorOf(vaultOpen(kAccount, std::string(31, 'k'), good)), "CLOUD_VAULT_LOCKED Unlock the credential vault");
}

TEST(VaultSeal, FreshNonceSortedRecordsCallerListUntouched) {
  std::vector<vaultRecord> given = {passwordRecord("b"), passwordRecord("a")};
  auto one = vaultSeal(kAccount, kKey, given, identity());
  auto two = vaultSeal(kAccount, kKey, given, identity());
  ASSERT_TRUE(one && two) << errorOf(one);
  EXPECT_EQ(ids(given), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(one->version, 1);
  EXPECT_EQ(one->vaultId, identity().vaultId);
  EXPECT_EQ(one->salt, identity().salt);
  EXPECT_NE(one->nonce, two->nonce);
  EXPECT_NE(one->ciphertext, two->ciphertext);
  for (const auto* e : {&*one, &*two}) {
    auto opened = vaultOpen(kAccount, kKey, *e);
    ASSERT_TRUE(opened) << errorOf(opened);
    EXPECT_EQ(ids(*opened), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*opened)[0], passwordRecord("a"));
  }
  auto empty = vaultSeal(kAccount, kKey, {}, identity());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(vaultOpen(kAccount, kKey, *empty)->empty());
  // A record the payload rules refuse is not sealed.
  given.push_back(passwordRecord("a"));
  EXPECT_EQ(errorOf(vaultSeal(kAccount, kKey, given, identity())),
            "CLOUD_VAULT_INVALID_DATA Invalid credential record");
  EXPECT_EQ(errorOf(vaultSeal(kAccount, std::string(16, 'k'), {}, identity())),
            "CLOUD_VAULT_LOCKED Unlock the credential vault");
}

// The plaintext may take 2,097,136 bytes (2 MiB less the tag), not one more.
TEST(VaultSeal, PlaintextLimit) {
  std::vector<vaultRecord> list;
  auto size = [&] { return encodeVaultPayload(identity().vaultId, list)->size(); };
  auto full = [](size_t i) {
    auto r = passwordRecord("c" + std::to_string(10000 + i));
    r.password = std::string(4000, 'p');
    return r;
  };
  const size_t none = size();
  list.push_back(full(0));
  const size_t each = size() - none + 1;  // and a comma
  while (list.size() < (kVaultMaxPlaintextBytes - none) / each - 1) list.push_back(full(list.size()));
  auto last = passwordRecord("z");
  last.password = "p";
  last.passphrase = "q";
  list.push_back(last);
  const size_t need = kVaultMaxPlaintextBytes - size();
  ASSERT_LT(need, 8000u);
  list.back().password += std::string(std::min<size_t>(need, 4000), 'p');
  list.back().passphrase += std::string(need - std::min<size_t>(need, 4000), 'q');
  ASSERT_EQ(size(), kVaultMaxPlaintextBytes);
  auto sealed = vaultSeal(kAccount, kKey, list, identity());
  ASSERT_TRUE(sealed) << errorOf(sealed);
  EXPECT_EQ(vaultOpen(kAccount, kKey, *sealed)->size(), list.size());
  list.back().passphrase += "q";
  EXPECT_EQ(errorOf(vaultSeal(kAccount, kKey, list, identity())),
            "CLOUD_VAULT_INVALID_DATA Credential vault exceeds storage limits");
}

TEST(VaultOpen, BoundToKeyAccountVaultAndEveryByte) {
  auto sealed = vaultSeal(kAccount, kKey, {passwordRecord("a")}, identity());
  ASSERT_TRUE(sealed);
  auto flipped = [](const std::string& text, size_t at) {
    std::string raw = *base64URLDecode(text);
    raw[at % raw.size()] ^= 0x01;
    return base64URLEncode(raw);
  };
  std::vector<vaultEnvelope> changed;
  const size_t sealedBytes = base64URLDecode(sealed->ciphertext)->size();
  for (size_t at : {size_t{0}, sealedBytes / 2, sealedBytes - 1}) {  // payload, and the tag's last byte
    changed.push_back(*sealed);
    changed.back().ciphertext = flipped(sealed->ciphertext, at);
  }
  changed.push_back(*sealed);
  changed.back().nonce = flipped(sealed->nonce, 5);
  changed.push_back(*sealed);
  changed.back().vaultId = b64(32, '\x12');
  for (const auto& e : changed) EXPECT_EQ(errorOf(vaultOpen(kAccount, kKey, e)), kRefused);
  EXPECT_EQ(errorOf(vaultOpen(kAccount + "x", kKey, *sealed)), kRefused);
  EXPECT_EQ(errorOf(vaultOpen("", kKey, *sealed)), kRefused);
  EXPECT_EQ(errorOf(vaultOpen(kAccount, std::string(32, '\x5b'), *sealed)), kRefused);
  EXPECT_TRUE(vaultOpen(kAccount, kKey, *sealed));
}

// What the tag protects is read strictly, then checked by the payload rules.
TEST(VaultOpen, StrictPayload) {
  const std::string id = identity().vaultId;
  const std::string rec = R"({"connectionId":"a","host":"h","port":22,"user":"u","privateKey":"x"})";
  const std::string pw = passwordRecord("a").hostFingerprint;
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"version":1,"vaultId":")" + id + R"(","records":[]})", ""},
      {R"( {"records":[],"vaultId":")" + id + R"(","version":1} )" "\n", ""},
      {R"({"version":1,"vaultId":")" + id + R"(","records":[],"extra":1})", kBadPayload},
      {R"({"version":1,"vaultId":")" + id + R"(","records":[{"connectionId":"a","host":"h","port":22,"user":"u",)"
       R"("password":"p","hostFingerprint":")" + pw + R"(","note":""}]})", kBadPayload},
      {R"({"version":1,"vaultId":")" + id + R"(","records":[]}{})", kBadPayload},
      {R"({"version":1,"vaultId":")" + id + R"(","records":[]} 1)", kBadPayload},
      {R"({"version":1,"version":1,"vaultId":")" + id + R"(","records":[]})", kBadPayload},
      {R"({"version":"1","vaultId":")" + id + R"(","records":[]})", kBadPayload},
      {R"({"version":1.0,"vaultId":")" + id + R"(","records":[]})", kBadPayload},
      {R"({"version":1,"vaultId":")" + b64(32, '\x12') + R"(","records":[]})", kBadPayload},
      {R"([1])", kBadPayload},
      {"", kBadPayload},
      {R"({"version":1,"vaultId":")" + id + R"(","records":null})", kBadVault},
      {R"({"version":1,"vaultId":")" + id + R"("})", kBadVault},
      {R"({"version":2,"vaultId":")" + id + R"(","records":[]})", kBadVault},
      {R"({"version":1,"vaultId":")" + id + R"(","records":[)" + rec + "]}",
       "CLOUD_VAULT_INVALID_DATA Invalid SSH private key"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(vaultOpen(kAccount, kKey, sealText(c.text))), c.error) << c.text;
}

// A short secret lives inside the string object: the record's end zeroes it there too.
TEST(VaultRecord, SecretsAreZeroedWhenTheRecordGoesAway) {
  alignas(vaultRecord) unsigned char storage[sizeof(vaultRecord)];
  auto* r = new (storage) vaultRecord(passwordRecord("a"));
  r->passphrase = "short";
  const char* inObject = r->passphrase.data();
  r->~vaultRecord();
  EXPECT_EQ(std::string_view(inObject, 5), std::string(5, '\0'));
}
