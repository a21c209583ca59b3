// The credential vault through the socket against the fake cloud service: runtimes in the staged
// application folder keep the vault key in a Secret Service of their own (one per device); one in
// <build>/bin has no credential storage. Every refusal is checked to leave the file and the
// service's copy as they were.
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "support/fake_cloud.hpp"
#include "support/vault_device.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "vault password 1";
// The expected errors are written as "CODE message", the form errorOf is compared in, so a change
// of either part fails the tests.
const std::string kSignIn = "CLOUD_AUTH_REQUIRED Sign in to Harrowmerle Cloud";
const std::string kWrongPassword =
    "CLOUD_VAULT_PASSWORD The vault password was not accepted or encrypted data was changed";
// The answer to switching sync on by configure for a vault that is locked, or that is open but has
// not reached the service yet.
const std::string kSyncFirst = "CLOUD_VAULT_LOCKED Unlock and synchronize the credential vault first";
const std::string kDisabled = "CLOUD_VAULT_DISABLED Credential synchronization is disabled on this device";
// For an upload that was answered, but with a revision or an envelope that does not match what was
// sent.
const std::string kUnconfirmed = "CLOUD_VAULT_INVALID_DATA Cloud did not confirm the encrypted vault save";
const std::string kUnavailable = "CLOUD_UNAVAILABLE Harrowmerle Cloud is unavailable; try again";

// Patterns for the fake cloud's faults. Matching the method as well as the path lets a test break
// the upload while the download still works, or the other way round.
const Json kPut = {{"method", "PUT"}, {"path", "/v1/vault"}};
const Json kGet = {{"method", "GET"}, {"path", "/v1/vault"}};

// One fake service and one temporary folder per test. Devices made by device() share the service
// but have a folder each, so a test can play several machines of one account, and revisions start
// from 0.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
    ASSERT_TRUE(cloud.ok()) << cloud.error();
  }
  // A device that is up and signed in.
  std::unique_ptr<VaultDevice> device(const std::string& name, const std::string& signIn = "cloud.login",
                                      bool staged = true) {
    // The name picks the device's folder. With `staged` false the runtime has no credential
    // storage. A device that does not start gives null, which callers assert on before using it.
    auto d = std::make_unique<VaultDevice>(tmp / name, cloud, staged);
    std::string failed = d->start();
    if (!failed.empty()) {
      ADD_FAILURE() << failed;
      return nullptr;
    }
    // An empty method leaves the device signed out.
    if (!signIn.empty()) {
      EXPECT_TRUE(d->signIn(signIn).contains("result"));
    }
    return d;
  }
  // A saved connection whose key file is a new key; the key's text.
  std::string keyConnection(VaultDevice& d, const std::string& name, const std::string& id = "") {
    fs::create_directories(tmp / "keys");
    // The name serves for both the connection and the file, so a new name gives a separate key.
    // Two devices can pass the same id with different names and so hold different keys for one
    // connection.
    const std::string path = tmp / ("keys/" + name);
    std::string text = makeKeyFile(path);
    Json p = {{"name", name}, {"host", "192.0.2.10"}, {"port", 22}, {"user", "ops"}, {"keyPath", path}};
    if (!id.empty()) p["id"] = id;
    EXPECT_TRUE(d.result("connection.upsert", p).contains("id"));
    return text;
  }
  // For calls that should succeed; the ones that should be refused go through vaultError.
  Json vault(VaultDevice& d, const std::string& method = "status", const Json& params = Json::object()) {
    return d.result("cloud.vault." + method, params);
  }
  std::string vaultError(VaultDevice& d, const std::string& method, const Json& params = Json::object()) {
    return d.errorOf("cloud.vault." + method, params);
  }
  // Asks the fake service directly, past any device, so it shows what was really stored there and
  // not what a runtime believes.
  Json remote(const std::string& user = "ann") { return cloud.control("GET", "/users/" + user + "/vault"); }
  int64_t remoteRevision() { return remote()["revision"].get<int64_t>(); }
  size_t logSize() { return cloud.log().size(); }
  // Whether a request to `path` came after the first `from` of the log.
  bool requested(const std::string& path, size_t from) {
    // The log is fetched once per call. With `from` taken from logSize(), say 12, the entries 0 to
    // 11 are ignored and 12 is the first one looked at.
    Json log = cloud.log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i]["path"] == path) return true;
    return false;
  }
  // Background passes have no reply to wait for, so the log is polled every 100 ms until the
  // limit. True means that the request arrived, not that the pass behind it is over.
  bool waitForRequest(const std::string& path, size_t from, std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (requested(path, from)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir tmp;
  FakeCloud cloud;
};

Json password(const std::string& p = kPassword) { return {{"password", p}}; }

}  // namespace

// Runs outside the staged folder, so there is no place to save a key. The checks show which
// refusal wins when several reasons apply.
TEST_F(VaultTest, SignedOutAndWithoutCredentialStorage) {
  auto d = device("plain", "", false);
  ASSERT_TRUE(d);
  // Even the unknown method gets the sign-in error, so being signed in is checked before the
  // method name.
  for (const char* m : {"status", "enable", "unlock", "lock", "sync", "configure", "nothing"})
    EXPECT_EQ(vaultError(*d, m, password()), kSignIn) << m;

  ASSERT_TRUE(d->signIn("cloud.register").contains("result"));
  // Compared as text, so the order of the members and the absence of lastSyncAt are checked as
  // well.
  EXPECT_EQ(vault(*d).dump(),
            R"({"available":false,"enabled":false,"unlocked":false,"exists":false,"hasSavedKey":false,"records":0,"revision":0})");
  const std::string noStorage = "CLOUD_VAULT_UNAVAILABLE System credential storage is unavailable";
  EXPECT_EQ(vaultError(*d, "enable", password()), noStorage + " in this application");
  EXPECT_EQ(vaultError(*d, "unlock", password()), noStorage + " in this application");
  EXPECT_EQ(vaultError(*d, "lock"), noStorage);
  // Sync and configure answer by the state of the vault, not by the missing storage: nothing is
  // enabled, so there is nothing to sync.
  EXPECT_EQ(vaultError(*d, "sync"), kDisabled);
  EXPECT_EQ(vaultError(*d, "configure", {{"enabled", true}}), kSyncFirst);
  // Switching off is accepted although sync was not on; only switching on has conditions.
  EXPECT_EQ(vault(*d, "configure", {{"enabled", false}})["enabled"], false);
  EXPECT_EQ(vaultError(*d, "nothing"), "METHOD_NOT_FOUND Unknown credential vault method");
  // A password of the wrong type is refused as such even here, so the parameters are read before
  // the storage is looked at.
  EXPECT_EQ(vaultError(*d, "enable", {{"password", 5}}), "INVALID_PARAMS Invalid request parameters");
  // None of the refused calls sent a vault to the service.
  EXPECT_EQ(remoteRevision(), 0);
}

// Follows one vault through enable, restart, lock, restart and unlock, with five connections of
// which two have a key that can be taken.
TEST_F(VaultTest, EnableOpensAfterARestartUntilLocked) {
  auto d = device("a", "cloud.register");
  ASSERT_TRUE(d);
  const std::string key = keyConnection(*d, "good");
  // A link to a good key counts as a key file of its own connection.
  fs::create_symlink(tmp / "keys/good", tmp / "keys/link");
  d->result("connection.upsert", {{"name", "linked"}, {"host", "192.0.2.11"}, {"user", "ops"}, {"keyPath", tmp / "keys/link"}});
  // A valid key made too long by padding, next to a file that is no key and, in the loop below,
  // one that does not exist. Enable has to pass over all three without failing.
  writeFile(tmp / "keys/big", key + std::string(70000, '\n'));
  writeFile(tmp / "keys/junk", "not a private key\n");
  for (const char* name : {"big", "junk", "missing"})
    d->result("connection.upsert", {{"name", name}, {"host", "192.0.2.12"}, {"user", "ops"}, {"keyPath", tmp / ("keys/" + std::string(name))}});

  // Eleven bytes, one fewer than the minimum.
  EXPECT_EQ(vaultError(*d, "enable", password("eleven byte")),
            "INVALID_PARAMS Vault password must contain 12–128 UTF-8 bytes");
  // Unlock does not create a vault when neither the device nor the service has one.
  EXPECT_EQ(vaultError(*d, "unlock", password()), "CLOUD_VAULT_LOCKED Create a credential vault first");
  EXPECT_FALSE(fs::exists(d->vaultFile()));

  Json on = vault(*d, "enable", password());
  ASSERT_TRUE(on["lastSyncAt"].is_string()) << on.dump();
  // The time differs from run to run, so it is taken out before the comparison. It is kept to show
  // later that a lock and a restart do not change it.
  const std::string syncedAt = on["lastSyncAt"];
  on.erase("lastSyncAt");
  EXPECT_EQ(on.dump(),
            R"({"available":true,"enabled":true,"unlocked":true,"exists":true,"hasSavedKey":true,"records":2,"revision":1})");
  EXPECT_EQ(remoteRevision(), 1);
  struct stat st {};
  ASSERT_EQ(stat(d->vaultFile().c_str(), &st), 0);
  // The mask drops the file type bits; what is left must allow reading and writing for the owner
  // and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Forty characters from the second line of the key, past its first line. Finding them, or the
  // password, in the file or in the service's copy would mean that they were stored unencrypted.
  const std::string keyLine = key.substr(key.find('\n') + 1, 40);
  for (const std::string& stored : {readFile(d->vaultFile()), remote().dump()}) {
    EXPECT_EQ(stored.find(keyLine), std::string::npos);
    EXPECT_EQ(stored.find(kPassword), std::string::npos);
  }
  const std::string account = d->result("cloud.status")["user"]["id"];
  // The item is the bare 32-byte key, so the length of the output is compared exactly.
  EXPECT_EQ(d->keyring()->secretTool({"lookup", "xdg:schema", kKeychainSchema, "account", account}).out.size(), 32u);

  // No password is given after this restart: the key from the keyring opens the vault.
  ASSERT_EQ(d->restart(), "");
  Json reopened = vault(*d);
  EXPECT_EQ(reopened["unlocked"], true) << reopened.dump();
  EXPECT_EQ(reopened["hasSavedKey"], true);
  EXPECT_EQ(reopened["records"], 2);
  EXPECT_EQ(reopened["enabled"], true);

  // A lock does three things that the lines below check: it closes the vault, switches its sync
  // off and deletes the saved key.
  Json locked = vault(*d, "lock");
  EXPECT_EQ(locked["unlocked"], false);
  EXPECT_EQ(locked["records"], 0);
  EXPECT_EQ(locked["enabled"], false);
  // The lookup ends with a status other than 0 when no item matches.
  EXPECT_NE(d->keyring()->secretTool({"lookup", "xdg:schema", kKeychainSchema, "account", account}).status, 0)
      << "the keyring item is gone";
  ASSERT_EQ(d->restart(), "");
  // The encrypted vault, its revision and the time of the last sync outlive the lock; with the
  // saved key gone, the restart cannot open it.
  EXPECT_EQ(vault(*d).dump(),
            R"({"available":true,"enabled":false,"unlocked":false,"exists":true,"hasSavedKey":false,"records":0,"revision":1,"lastSyncAt":")" +
                syncedAt + "\"}");
  // Configure cannot stand in for the password: a locked vault has to be unlocked first, and that
  // also switches sync on again, as the checks below show.
  EXPECT_EQ(vaultError(*d, "configure", {{"enabled", true}}), kSyncFirst);
  EXPECT_EQ(vaultError(*d, "sync"), kDisabled);

  EXPECT_EQ(vaultError(*d, "unlock", password("another password")), kWrongPassword);
  Json again = vault(*d, "unlock", password());
  EXPECT_EQ(again["unlocked"], true);
  EXPECT_EQ(again["enabled"], true);
  EXPECT_EQ(again["records"], 2);
  EXPECT_EQ(again["revision"], 1) << "the same records are not uploaded again";
  EXPECT_EQ(remoteRevision(), 1);
}

// A local envelope changed on this device is not a wrong password: once the service's envelope
// opened under the derived key, unlock and enable answer "Invalid encrypted local vault" and leave
// the file as it is, also after signing out and in again. A wrong password is still told as one.
TEST_F(VaultTest, ADamagedLocalEnvelopeIsNotAWrongPassword) {
  auto d = device("a", "cloud.register");
  ASSERT_TRUE(d);
  keyConnection(*d, "k1");
  ASSERT_EQ(vault(*d, "enable", password())["enabled"], true);
  // The lock deletes the saved key, so after each restart below the vault stays closed until a
  // password is given.
  ASSERT_EQ(vault(*d, "lock")["unlocked"], false);
  const std::string file = d->vaultFile();
  // Each round starts from this text, so only one of the two envelopes is damaged at a time.
  const std::string intact = readFile(file);
  const std::string damaged = "CLOUD_VAULT_STORAGE Invalid encrypted local vault";

  for (const char* envelope : {"current", "base"}) {
    SCOPED_TRACE(envelope);
    Json doc = kv::parseJSON(intact).value();
    ASSERT_TRUE(doc.contains(envelope));
    // A reference into the document, so the change below ends up in what is written out.
    std::string& sealed = doc[envelope]["ciphertext"].get_ref<std::string&>();
    char& c = sealed[sealed.size() / 2];  // inside the text, so that it stays canonical base64url
    // An 'A' becomes 'B' and any other character becomes 'A', so the text differs whatever stood
    // there, at the same length.
    c = c == 'A' ? 'B' : 'A';
    writeFile(file, doc.dump());
    const std::string written = readFile(file);
    // The running runtime could still hold the vault it loaded before, so a new one has to read
    // the changed file.
    ASSERT_EQ(d->restart(), "");
    EXPECT_EQ(vault(*d)["unlocked"], false);
    // With the local envelope damaged, the service's intact copy still tells a wrong password from
    // the right one.
    EXPECT_EQ(vaultError(*d, "unlock", password("another password")), kWrongPassword);
    EXPECT_EQ(vaultError(*d, "unlock", password()), damaged);
    EXPECT_EQ(vaultError(*d, "enable", password()), damaged);
    EXPECT_EQ(readFile(file), written);
    EXPECT_EQ(d->result("cloud.logout").dump(), R"({"ok":true})");
    ASSERT_TRUE(d->signIn("cloud.login").contains("result"));
    // Signing out and in drops what was loaded, and the answer must not turn into a wrong password
    // on the way.
    EXPECT_EQ(vaultError(*d, "unlock", password()), damaged);
    EXPECT_TRUE(fs::exists(file));
  }
  writeFile(file, intact);
  // With the old text back the same password works, so the refused attempts changed neither the
  // account's vault nor its password.
  ASSERT_EQ(d->restart(), "");
  EXPECT_EQ(vault(*d, "unlock", password())["unlocked"], true);
}

// An enable whose first upload failed leaves a vault that only this device knows; once locked it
// opens again with its own password.
TEST_F(VaultTest, AnEnableThatNeverReachedTheServiceOpensAgainAfterALock) {
  auto d = device("a", "cloud.register");
  ASSERT_TRUE(d);
  keyConnection(*d, "good");
  // Only the upload fails. The fault is used up by this enable: the unlock at the end of the test
  // uploads normally.
  cloud.fault({{"match", kPut}, {"status", 503}});
  EXPECT_EQ(vaultError(*d, "enable", password()), kUnavailable);
  Json local = vault(*d);
  // The failed upload does not undo the local part. The vault is open with its one record and a
  // saved key, but sync is off and revision 0 says that the service has none of it.
  EXPECT_EQ(local.dump(),
            R"({"available":true,"enabled":false,"unlocked":true,"exists":true,"hasSavedKey":true,"records":1,"revision":0})");
  EXPECT_EQ(vaultError(*d, "configure", {{"enabled", true}}), kSyncFirst);
  EXPECT_EQ(vault(*d, "lock")["unlocked"], false);
  // The service has no envelope to try the password on, so here the local one has to decide.
  EXPECT_EQ(vaultError(*d, "unlock", password("another password")), kWrongPassword);
  EXPECT_EQ(vault(*d)["unlocked"], false);
  Json opened = vault(*d, "unlock", password());
  EXPECT_EQ(opened["unlocked"], true);
  EXPECT_EQ(opened["enabled"], true);
  EXPECT_EQ(opened["records"], 1);
  // Unlock also makes up for the missed upload, which takes the revision from 0 to 1 on both
  // sides.
  EXPECT_EQ(opened["revision"], 1);
  EXPECT_EQ(remoteRevision(), 1);
}

// Three devices of one account. A record that only one device holds reaches the others; a device
// whose own vault never reached the service and holds a different record of the same connection
// is refused, and both sides keep what they had.
TEST_F(VaultTest, DevicesMergeAndAConflictKeepsBothSides) {
  // The first device creates the account; the other two sign in to it with the default method.
  auto a = device("a", "cloud.register");
  auto b = device("b");
  auto c = device("c");
  ASSERT_TRUE(a && b && c);
  keyConnection(*c, "shared-c", "conn_shared");
  cloud.fault({{"match", kPut}, {"status", 503}});
  // Leaves c with a vault of its own at revision 0 that holds its key for conn_shared.
  EXPECT_EQ(vaultError(*c, "enable", password()), kUnavailable);

  // The same connection id as on c but another key, which is what makes the conflict below.
  keyConnection(*a, "shared-a", "conn_shared");
  keyConnection(*a, "only-a", "conn_a");
  // Only a's own two: c's record never left c.
  EXPECT_EQ(vault(*a, "enable", password())["records"], 2);

  keyConnection(*b, "only-b", "conn_b");
  EXPECT_EQ(vaultError(*b, "unlock", password("another password")), kWrongPassword);
  // A wrong password on a device without a vault file must not leave one behind.
  EXPECT_FALSE(fs::exists(b->vaultFile()));
  Json bLocked = vault(*b);
  EXPECT_EQ(bLocked["unlocked"], false);
  // There is no file on b yet, so this reports the vault that a put into the service.
  EXPECT_EQ(bLocked["exists"], true);
  EXPECT_EQ(remoteRevision(), 1);

  // Two records from the service and b's own make three, and b uploads the result as revision 2.
  Json bOpen = vault(*b, "unlock", password());
  EXPECT_EQ(bOpen["records"], 3) << bOpen.dump();
  EXPECT_EQ(bOpen["revision"], 2);
  // Device a takes over b's record. It has nothing new itself, so the revision stays 2.
  Json aSynced = vault(*a, "sync");
  EXPECT_EQ(aSynced["records"], 3);
  EXPECT_EQ(aSynced["revision"], 2);

  // Both sides are read before the attempt, so that any write to either shows up.
  const std::string cFile = readFile(c->vaultFile());
  const Json service = remote();
  // Both vaults hold conn_shared with different keys and c has never synced, so neither key can be
  // taken for an older state of the other.
  EXPECT_EQ(vaultError(*c, "unlock", password()),
            "CLOUD_VAULT_CONFLICT Credentials changed differently on two devices; no saved credentials were overwritten");
  EXPECT_EQ(readFile(c->vaultFile()), cFile);
  EXPECT_EQ(remote(), service);
  Json cKept = vault(*c);
  EXPECT_EQ(cKept["records"], 1);
  EXPECT_EQ(cKept["revision"], 0);
  // The refusal on c does not get in the way of the other devices.
  EXPECT_EQ(vault(*a, "sync")["records"], 3);
}

// Runs a table of false or failing service answers against one vault. Each case first adds a key,
// so that the sync has something to send, then sets its fault and checks the error and what is
// left on the device.
TEST_F(VaultTest, SyncRoundsAndTheServiceAnswersItRelieson) {
  auto d = device("a", "cloud.register");
  ASSERT_TRUE(d);
  keyConnection(*d, "k1");
  ASSERT_EQ(vault(*d, "enable", password())["revision"], 1);

  struct Case {
    const char* name;
    // One sync tries the upload up to four times: after three answers of 409 the fourth is saved,
    // while four of them end it with the conflict error.
    Json fault;
    std::string want;  // empty: the sync succeeds
  } cases[] = {
      {"four conflicts", {{"match", kPut}, {"status", 409}, {"count", 4}},
       "CLOUD_VAULT_CONFLICT Credentials changed while synchronizing; retry after other devices finish"},
      {"three conflicts, then saved", {{"match", kPut}, {"status", 409}, {"count", 3}}, ""},
      {"a revision two ahead", {{"match", kPut}, {"merge", {{"revision", 0}}}}, kUnconfirmed},  // set below
      {"another envelope", {{"match", kPut}, {"merge", {{"envelope", {{"nonce", "AAAAAAAAAAAAAAAA"}}}}}}, kUnconfirmed},
      {"an older revision", {{"match", kGet}, {"merge", {{"revision", 1}}}},
       "CLOUD_VAULT_CONFLICT Cloud returned an older credential vault; local credentials were preserved"},
      {"a vanished vault",
       {{"match", kGet}, {"body", R"({"revision":0,"updatedAt":"2026-01-01T00:00:00Z","envelope":null})"}},
       "CLOUD_VAULT_CONFLICT The cloud credential vault disappeared; local credentials were preserved"},
      {"a revision without an envelope",
       {{"match", kGet}, {"body", R"({"revision":5,"updatedAt":"2026-01-01T00:00:00Z","envelope":null})"}},
       "CLOUD_VAULT_INVALID_DATA Invalid cloud vault revision"},
  };
  // k1 exists already, so the first case adds k2, the next one k3 and so on.
  int n = 0;
  // The order matters. Enable leaves revision 1 and the second case saves revision 2, so the
  // revision 1 that the later download case returns is an older one. Run first, it would equal the
  // device's own.
  for (auto& c : cases) {
    keyConnection(*d, "k" + std::to_string(n++ + 2));  // a record that needs an upload
    const std::string file = readFile(d->vaultFile());
    // Read from the device and not from the service, which can be ahead after a case whose upload
    // was stored but not confirmed.
    const int64_t revision = vault(*d)["revision"];
    // The service's revision is known only now. A proper save answers with one more than that, so
    // two more cannot belong to this upload.
    if (c.fault["match"] == kPut && c.fault.contains("merge") && c.fault["merge"].contains("revision"))
      c.fault["merge"]["revision"] = remoteRevision() + 2;
    cloud.fault(c.fault);
    if (c.want.empty()) {
      Json synced = vault(*d, "sync");
      // The refused attempts saved nothing, so the revision moves by one and not by four.
      EXPECT_EQ(synced["revision"], revision + 1) << c.name;
      EXPECT_EQ(remoteRevision(), revision + 1) << c.name;
      continue;
    }
    EXPECT_EQ(vaultError(*d, "sync"), c.want) << c.name;
    // The file is compared whole: a sync that fails must not write even a part of what it
    // received.
    EXPECT_EQ(readFile(d->vaultFile()), file) << c.name;
    EXPECT_EQ(vault(*d)["revision"], revision) << c.name;
  }
  // Whatever the service took meanwhile, the next sync agrees with it.
  Json last = vault(*d, "sync");
  EXPECT_EQ(last["revision"], remoteRevision());
  // The seven cases added a key each, and with k1 that makes eight. The keys of the failed cases
  // are not lost; this sync picks them up.
  EXPECT_EQ(last["records"], static_cast<int>(std::size(cases)) + 1);
}

// Signing out switches sync off and keeps the saved key; signing in again opens the vault with
// sync off. The background loop syncs only an enabled, unlocked vault.
TEST_F(VaultTest, SignOutKeepsTheKeyAndTheLoopSyncsOnlyAnEnabledUnlockedVault) {
  auto d = device("a", "cloud.register");
  ASSERT_TRUE(d);
  keyConnection(*d, "k1");
  ASSERT_EQ(vault(*d, "enable", password())["enabled"], true);
  const std::string file = d->vaultFile();
  const std::string account = d->result("cloud.status")["user"]["id"];

  EXPECT_EQ(d->result("cloud.logout").dump(), R"({"ok":true})");
  // Read from the file, because a signed-out device answers vault calls with the sign-in error.
  EXPECT_EQ(kv::parseJSON(readFile(file)).value()["enabled"], false);
  EXPECT_EQ(d->keyring()->secretTool({"lookup", "xdg:schema", kKeychainSchema, "account", account}).out.size(), 32u);
  ASSERT_TRUE(d->signIn("cloud.login").contains("result"));
  Json back = vault(*d);
  // Opened by the saved key alone, as no password was given since the sign-in.
  EXPECT_EQ(back["unlocked"], true);
  EXPECT_EQ(back["enabled"], false);
  EXPECT_EQ(back["records"], 1);

  // cloud.status waits for a pass that holds the cloud lock, so after it the pass is over.
  ASSERT_EQ(d->result("cloud.sync")["status"], "synced");
  // Taken before autoSync is switched on, since the pass may start at once.
  size_t mark = logSize();
  ASSERT_EQ(d->result("cloud.configure", {{"autoSync", true}})["autoSync"], true);
  // Without proof that a pass ran, the missing vault request below would show nothing.
  ASSERT_TRUE(waitForRequest("/v1/workspace", mark)) << "a pass follows the change";
  d->result("cloud.status");
  EXPECT_FALSE(requested("/v1/vault", mark)) << "sync is off for the vault";

  mark = logSize();
  EXPECT_EQ(vault(*d, "configure", {{"enabled", true}})["enabled"], true);
  EXPECT_TRUE(waitForRequest("/v1/vault", mark)) << "an enabled vault syncs in the pass";

  EXPECT_EQ(vault(*d, "lock")["unlocked"], false);
  // Taken after the lock, so only requests of the pass that the new connection sets off are looked
  // at.
  mark = logSize();
  // A connection without a key file is enough: it changes the workspace, and that wakes the loop.
  d->result("connection.upsert", {{"name", "wake"}, {"host", "192.0.2.20"}, {"user", "ops"}});
  ASSERT_TRUE(waitForRequest("/v1/workspace", mark));
  d->result("cloud.status");
  EXPECT_FALSE(requested("/v1/vault", mark)) << "a locked vault is left alone";
}

// A vault file that cannot be switched off does not keep the device signed in: sign-out, the
// sign-out after a 401 and the revocation of this device go on. Switching to another account
// still stops.
TEST_F(VaultTest, ADamagedVaultFileDoesNotBlockSignOut) {
  auto d = device("a", "cloud.register");
  ASSERT_TRUE(d);
  keyConnection(*d, "k1");
  ASSERT_EQ(vault(*d, "enable", password())["enabled"], true);
  const std::string file = d->vaultFile();
  // Checks both what the runtime reports and what it keeps: the word "token" must be gone from its
  // private file, or the device could still hold its sign-in.
  auto signedOut = [&] {
    Json s = d->result("cloud.status");
    return s["connected"] == false && readFile(d->dataDir() + "/cloud-private.json").find("token") == std::string::npos;
  };

  // A loaded vault whose save fails.
  fs::rename(file, file + ".kept");
  // A directory in the place of the file makes the save fail, while the vault itself is still
  // loaded.
  fs::create_directory(file);
  EXPECT_EQ(d->result("cloud.logout").dump(), R"({"ok":true})");
  EXPECT_TRUE(signedOut());
  // The empty directory has to go before the file can take its name back.
  fs::remove(file);
  fs::rename(file + ".kept", file);

  // A file with an unknown member: the load refuses it, the switch-off reads past it.
  ASSERT_TRUE(d->signIn("cloud.login").contains("result"));
  Json doc = kv::parseJSON(readFile(file)).value();
  // Set to true so that the switch-off has something to change; the file is checked for false
  // below.
  doc["enabled"] = true;
  doc["extra"] = 1;
  writeFile(file, doc.dump());
  EXPECT_EQ(vaultError(*d, "status"), "CLOUD_VAULT_STORAGE Invalid encrypted local vault");
  EXPECT_EQ(d->result("cloud.logout").dump(), R"({"ok":true})");
  Json after = kv::parseJSON(readFile(file)).value();
  EXPECT_EQ(after["enabled"], false);
  // The switch-off writes the file anew from the members it knows, so the extra one does not come
  // back.
  EXPECT_FALSE(after.contains("extra"));

  // Junk.
  ASSERT_TRUE(d->signIn("cloud.login").contains("result"));
  writeFile(file, "not a vault");
  // This file cannot be read even for the switch-off, so the account change stops where a plain
  // sign-out would go on.
  EXPECT_EQ(d->signIn("cloud.register", "bob")["error"]["message"], "Invalid encrypted local vault")
      << "another account signs in only once the old one is switched off";
  // The refused sign-in leaves the old account signed in, not the device without one.
  EXPECT_EQ(d->result("cloud.status")["user"]["username"], "ann");
  // Ends ann's sign-in at the service only. The device learns of it from the 401 on its next call
  // and then signs itself out.
  cloud.control("POST", "/users/ann/expire");
  EXPECT_EQ(d->errorOf("cloud.devices"), "CLOUD_AUTH_REQUIRED Cloud credentials expired or were not accepted");
  EXPECT_TRUE(signedOut());

  ASSERT_TRUE(d->signIn("cloud.login").contains("result"));
  // The device revokes itself, which has to end like a sign-out here too.
  const std::string device = d->result("cloud.status")["deviceId"];
  EXPECT_EQ(d->result("cloud.revoke", {{"deviceId", device}}).dump(), R"({"ok":true})");
  EXPECT_TRUE(signedOut());
  // Checked last, after the refused account change, the expired sign-in and the revocation have
  // each met the damaged file.
  EXPECT_EQ(readFile(file), "not a vault") << "a damaged file is left as it is";
}
