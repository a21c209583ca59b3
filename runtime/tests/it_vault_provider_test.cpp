// The vault in process, with a key provider that keeps keys in memory and fails on demand, against
// the fake cloud: what locking and closing leave of the key, and a saved key that does not fit.
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "src/server.hpp"
#include "src/vault_keychain.hpp"
#include "support/fake_cloud.hpp"
#include "support/vault_access.hpp"
#include "support/vault_device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

using namespace kv;
using kvtest::readFile;

namespace {

const std::string kPassword = "vault password 1";

// Stands in for system credential storage. The fixture shares one object with each server it
// opens, so a key set through one server is still there for the next, and the test can look into
// the map or replace a key between them.
class MemoryProvider : public VaultKeyProvider {
 public:
  Err Delete(const std::string& account) override {
    // Tested before the lock and the erase, so a failing delete leaves the saved key in place. The
    // test compares this text with the reply of cloud.vault.lock, so the two must stay equal.
    if (failDelete) return RPCError{code::CLOUD_VAULT_UNAVAILABLE, "Unlock system credential storage to use saved credentials", {}};
    std::lock_guard<std::mutex> lk(mu);
    // Erasing an account that has no key does nothing and still counts as success.
    keys.erase(account);
    return std::nullopt;
  }
  Result<std::optional<SecretBuffer>> Get(const std::string& account) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = keys.find(account);
    // A missing key is a successful empty result, which keeps "nothing saved" apart from a failure
    // of the storage.
    if (it == keys.end()) return std::optional<SecretBuffer>();
    return std::optional<SecretBuffer>(SecretBuffer::of(it->second));
  }
  Err Set(const std::string& account, std::string_view key) override {
    std::lock_guard<std::mutex> lk(mu);
    // Replaces an earlier key. The copy goes by length, so zero bytes inside a key are kept.
    keys[account] = std::string(key);
    return std::nullopt;
  }
  // Atomic because Delete reads it without holding mu.
  std::atomic<bool> failDelete{false};
  std::mutex mu;
  std::map<std::string, std::string> keys;
};

// Reads the raw storage of the key, so bytes left behind by a wipe show up; an empty storage
// counts as zero too.
bool allZero(const credentialVault& v) {
  for (char c : v.key.storage())
    if (c != 0) return false;
  return true;
}

class VaultProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running.
    if (!cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
    ASSERT_TRUE(cloud.ok()) << cloud.error();
    // Set before open() makes a server; the last argument replaces a value already in the
    // environment.
    setenv("KESTRELVANE_TEST_CLOUD_BASE", cloud.base().c_str(), 1);
    setenv("KESTRELVANE_TEST_CLOUD_CA", kvtest::CloudCerts::shared().ca().c_str(), 1);
  }
  std::unique_ptr<Server> open() {
    // The same folder and provider each time, so a second open finds the file and the keys the
    // first one left. A failure is recorded here and gives null, which the caller has to check.
    auto s = Server::NewWithVaultKeyProvider(tmp / "data", provider);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  // The reply's result, or its error as "CODE message".
  Json call(Server& s, const std::string& method, const Json& params = Json::object()) {
    // An error becomes a JSON string, so a test can compare it with a literal; contains() on such
    // a string is false.
    auto r = s.Call("human", "", method, params.dump());
    if (!r) return r.error().toRPC().code + " " + r.error().text();
    return *r;
  }

  kvtest::TempDir tmp;
  kvtest::FakeCloud cloud;
  std::shared_ptr<MemoryProvider> provider = std::make_shared<MemoryProvider>();
};

}  // namespace

TEST_F(VaultProviderTest, LockAndCloseLeaveNoKeyBytes) {
  auto server = open();
  ASSERT_TRUE(server);
  ASSERT_TRUE(call(*server, "cloud.register", {{"username", "ann"}, {"password", "correct horse"}, {"deviceName", "pc"}})
                  .contains("connected"));
  kvtest::makeKeyFile(tmp / "id_test");
  call(*server, "connection.upsert", {{"name", "k"}, {"host", "192.0.2.1"}, {"user", "ops"}, {"keyPath", tmp / "id_test"}});
  // The one connection with a key file gives the one record.
  ASSERT_EQ(call(*server, "cloud.vault.enable", {{"password", kPassword}})["records"], 1);
  const std::string account = call(*server, "cloud.status")["user"]["id"];
  const std::string file = tmp / ("data/vault-" + hexLower(sha256(account)) + ".json");
  const std::string saved = readFile(file);

  // Held across the lock, so that this same object can be examined after the server is done with
  // it.
  auto held = VaultTestAccess::vault(*server);
  ASSERT_TRUE(held && held->unlocked());
  provider->failDelete = true;
  EXPECT_EQ(call(*server, "cloud.vault.lock"),
            "CLOUD_VAULT_UNAVAILABLE Unlock system credential storage to use saved credentials");
  EXPECT_FALSE(held->unlocked());
  EXPECT_TRUE(allZero(*held)) << "the key is wiped although the saved key stays";
  EXPECT_TRUE(held->records.empty());
  Json status = call(*server, "cloud.vault.status");
  EXPECT_EQ(status["unlocked"], false);
  EXPECT_EQ(status["records"], 0);
  EXPECT_EQ(status["enabled"], true) << "the saved state is as it was";
  EXPECT_EQ(status["hasSavedKey"], true);
  // With the key not deleted, the lock changes nothing on disk: the file is byte for byte the one
  // read before it.
  EXPECT_EQ(readFile(file), saved);
  EXPECT_EQ(provider->keys.count(account), 1u);

  provider->failDelete = false;
  ASSERT_EQ(call(*server, "cloud.vault.unlock", {{"password", kPassword}})["unlocked"], true);
  // Fetched again, so that the checks after Close look at the vault that is open now.
  held = VaultTestAccess::vault(*server);
  ASSERT_TRUE(held && held->unlocked());
  server->Close();
  EXPECT_EQ(VaultTestAccess::vault(*server), nullptr);
  EXPECT_FALSE(held->unlocked());
  EXPECT_TRUE(allZero(*held));
  server.reset();

  // A saved key that does not open the vault: it loads locked, without an error.
  provider->keys[account] = std::string(32, '\x5a');
  // The replaced key has the 32 bytes of a real one, so its length alone does not give it away; it
  // has to fail at opening the vault.
  auto again = open();
  ASSERT_TRUE(again);
  Json reopened = call(*again, "cloud.vault.status");
  EXPECT_EQ(reopened["unlocked"], false) << reopened.dump();
  // An entry was in the provider when the server opened, yet none is reported: a key that does not
  // fit does not count as saved.
  EXPECT_EQ(reopened["hasSavedKey"], false);
  EXPECT_EQ(reopened["exists"], true);
  again->Close();
}
