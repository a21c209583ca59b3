// The vault store's pure rules: the three-way merge of records, the local file's two readers and
// its writer, and the status record.
#include "base/encoding.hpp"
#include "src/vault_store.hpp"

#include <gtest/gtest.h>

using namespace kv;

namespace {

// Every field but the id, password and keyName is fixed, so two calls with equal arguments give
// equal records and a merge case differs only where its row says so. The fingerprint encodes 32
// bytes, the length of a SHA-256 digest.
vaultRecord rec(const std::string& id, const std::string& password, const std::string& keyName = "") {
  vaultRecord r;
  r.connectionId = id;
  r.host = "192.0.2.1";
  r.port = 22;
  r.user = "ops";
  r.hostFingerprint = "SHA256:" + base64EncodeUnpadded(std::string(32, '\x07'));
  r.password = password;
  r.keyName = keyName;
  return r;
}

// "id=password,…" of a merged list, or the error's message.
std::string merged(const std::vector<vaultRecord>& base, const std::vector<vaultRecord>& local,
                   const std::vector<vaultRecord>& remote) {
  auto r = mergeVaultRecords(base, local, remote);
  if (!r) return r.error().toRPC().code + " " + r.error().text();
  std::string out;
  // Password and keyName are joined with no separator: rec("a", "1", "k1") would print as a=1k1.
  // An empty merge gives an empty string.
  for (const auto& x : *r) out += (out.empty() ? "" : ",") + x.connectionId + "=" + x.password + x.keyName;
  return out;
}

// The same letter fills every binary field before encoding, so envelopes made from different
// letters differ in all fields except version.
vaultEnvelope envelope(char fill) {
  vaultEnvelope e;
  e.version = 1;
  e.vaultId = base64URLEncode(std::string(32, fill));
  e.salt = base64URLEncode(std::string(16, fill));
  e.nonce = base64URLEncode(std::string(12, fill));
  e.ciphertext = base64URLEncode(std::string(20, fill));
  return e;
}

}  // namespace

// The base decides who changed a record. With base 1, local 2 and remote 1, only local moved, so 2
// wins; with remote 3 both moved and the merge fails. Without a base, any difference is a
// conflict. Absence never counts as a deletion: a record that one side lacks survives even when
// the base has it.
TEST(VaultMerge, TakesOneSidedChangesAndRefusesTwoSidedOnes) {
  // Must match the error's code, one space and its text exactly, because merged() returns them in
  // that form and the comparison covers the whole string.
  const std::string conflict =
      "CLOUD_VAULT_CONFLICT Credentials changed differently on two devices; no saved credentials were overwritten";
  struct Case {
    const char* name;
    std::vector<vaultRecord> base, local, remote;
    std::string want;
  } cases[] = {
      {"nothing anywhere", {}, {}, {}, ""},
      {"only remote: added", {}, {}, {rec("b", "1")}, "b=1"},
      {"only local: kept, never deleted", {rec("a", "1")}, {rec("a", "1")}, {}, "a=1"},
      {"remote lacks an agreed record: still kept", {rec("a", "1"), rec("b", "1")}, {rec("a", "1"), rec("b", "1")},
       {rec("a", "1")}, "a=1,b=1"},
      {"equal on both sides", {}, {rec("a", "1")}, {rec("a", "1")}, "a=1"},
      {"remote changed: take r", {rec("a", "1")}, {rec("a", "1")}, {rec("a", "2")}, "a=2"},
      {"local changed: keep l", {rec("a", "1")}, {rec("a", "2")}, {rec("a", "1")}, "a=2"},
      {"changed differently", {rec("a", "1")}, {rec("a", "2")}, {rec("a", "3")}, conflict},
      {"different without a base", {}, {rec("a", "1")}, {rec("a", "2")}, conflict},
      {"a field other than the secret differs", {}, {rec("a", "1", "k1")}, {rec("a", "1", "k2")}, conflict},
      {"one conflict fails the whole merge", {}, {rec("a", "1"), rec("b", "1")}, {rec("a", "1"), rec("b", "2"), rec("c", "1")},
       conflict},
      {"sorted by id in byte order", {}, {rec("b", "1"), rec("B", "1")}, {rec("a", "1")}, "B=1,a=1,b=1"},
      {"a later duplicate replaces an earlier one", {}, {rec("a", "1"), rec("a", "2")}, {rec("a", "2")}, "a=2"},
  };
  // The duplicate row also depends on order: local a=1 then a=2 collapses to a=2, which equals
  // remote. Keeping the first would leave 1 against 2 with no base, a conflict.
  for (const auto& c : cases) EXPECT_EQ(merged(c.base, c.local, c.remote), c.want) << c.name;
}

TEST(VaultCacheFile, StrictAndLenientReaders) {
  credentialVault v;
  v.account = "acct-1";
  v.enabled = true;
  v.revision = 7;
  v.current = envelope('a');
  v.base = envelope('b');
  auto text = encodeVaultCache(v);
  ASSERT_TRUE(text);
  // Position 0 makes this a prefix check: it pins the key order and the compact layout but stops
  // before the encoded vaultId.
  EXPECT_EQ(text->find("{\"version\":1,\"account\":\"acct-1\",\"enabled\":true,\"revision\":7,\"current\":{\"version\":1,"
                       "\"vaultId\":"),
            0u)
      << *text;
  EXPECT_EQ(text->find("lastSyncAt"), std::string::npos) << "left out when empty";

  credentialVault back;
  ASSERT_TRUE(decodeVaultCacheStrict(*text, back));
  EXPECT_EQ(back.account, "acct-1");
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.revision, 7);
  // Both are dereferenced below, so the test has to stop here if either is missing.
  ASSERT_TRUE(back.current && back.base);
  // Current was filled with 'a' and base with 'b', so a reader that swapped the two would fail
  // here.
  EXPECT_TRUE(sameEnvelope(*back.current, *v.current));
  EXPECT_TRUE(sameEnvelope(*back.base, *v.base));

  // Holds neither envelope nor lastSyncAt, so both readers must accept a file without them.
  const std::string plain = R"({"version":1,"account":"a","enabled":false,"revision":0})";
  // Strict refuses an unknown key, even inside an envelope, and a key in another letter case;
  // lenient lets these pass. Neither accepts a wrong type, a fractional revision, a top level that
  // is not an object, or a second value after the first, though trailing whitespace is fine.
  struct Case {
    std::string text;
    bool strict, lenient;
  } cases[] = {
      {plain, true, true},
      {plain + " \n", true, true},
      {plain + "{}", false, false},
      {R"({"version":1,"account":"a","enabled":false,"revision":0,"extra":1})", false, true},
      {R"({"Version":1,"account":"a","enabled":false,"revision":0})", false, true},
      {R"({"version":1,"account":"a","current":{"version":1,"vaultId":"x","salt":"y","nonce":"z","ciphertext":"c","tag":1}})",
       false, true},
      {R"({"version":1,"version":1})", false, true},
      {R"({"version":"1"})", false, false},
      {R"({"revision":1.5})", false, false},
      {"[]", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Fresh vaults for each row and reader keep fields from one decode out of the next.
    credentialVault a, b;
    EXPECT_EQ(decodeVaultCacheStrict(c.text, a), c.strict) << c.text;
    EXPECT_EQ(decodeVaultCacheLenient(c.text, b), c.lenient) << c.text;
  }
}

TEST(VaultCacheFile, NameAndStatus) {
  // SHA-256 of "acct-1" in lower-case hex.
  EXPECT_EQ(vaultFileName("acct-1"), "vault-" + hexLower(sha256("acct-1")) + ".json");
  // "vault-" is 6 characters, a 32-byte digest is 64 in hex and ".json" is 5, so 75 in all.
  EXPECT_EQ(vaultFileName("acct-1").size(), 6u + 64 + 5);

  credentialVault v;
  EXPECT_EQ(vaultStatusJson(v, false).dump(),
            R"({"available":false,"enabled":false,"unlocked":false,"exists":false,"hasSavedKey":false,"records":0,"revision":0})");
  // Enabled is left unset on purpose: the expected status has unlocked true beside enabled false,
  // so the two must stay independent.
  v.key = VaultKey::of(std::string(32, '\x01'));
  v.records = {rec("a", "1")};
  v.current = envelope('c');
  v.lastSyncAt = "2026-01-02T03:04:05Z";
  v.revision = 3;
  EXPECT_EQ(vaultStatusJson(v, true).dump(),
            R"({"available":true,"enabled":false,"unlocked":true,"exists":true,"hasSavedKey":false,"records":1,"revision":3,"lastSyncAt":"2026-01-02T03:04:05Z"})");
  v.lock();
  EXPECT_FALSE(v.unlocked());
  EXPECT_TRUE(v.records.empty());
  // Locking has to zero the key bytes themselves; marking the key as absent would not satisfy this
  // loop.
  for (char c : v.key.storage()) ASSERT_EQ(c, 0);
  // One byte short of the 32 used above: a wrong length yields an absent key.
  EXPECT_FALSE(VaultKey::of(std::string(31, '\x01')).present());
}
