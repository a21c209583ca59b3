// The passwords and tokens of the cloud account and the vault, against the fake cloud: once a call
// that carried one has been answered, a scan of the runtime's whole readable memory finds none of
// it (neither the raw request in the connection's buffer, nor the copies of its body, nor what
// libcurl and OpenSSL made of the outgoing exchange).
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "src/heap_wipe.hpp"
#include "support/fake_cloud.hpp"
#include "support/process_memory.hpp"
#include "support/vault_device.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

// A text found nowhere else: a label and 24 random hexadecimal digits.
std::string distinctive(const std::string& label) {
  std::random_device rd;
  std::string out = label + "-";
  for (int i = 0; i < 24; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

}  // namespace

TEST(RequestSecrets, NoPasswordOrTokenStaysInTheRuntimeAfterTheCall) {
  if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
  if (!kv::FreedMemoryWipe::active()) GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks";
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  TempDir tmp;
  VaultDevice d(tmp / "device", cloud);
  ASSERT_EQ(d.start(), "");
  fs::create_directories(tmp / "keys");
  makeKeyFile(tmp / "keys/id");
  ASSERT_TRUE(d.result("connection.upsert", {{"name", "k"}, {"host", "192.0.2.10"}, {"user", "ops"}, {"keyPath", tmp / "keys/id"}})
                  .contains("id"));

  const std::string first = distinctive("account password one");
  const std::string second = distinctive("account password two");
  const std::string vaultPassword = distinctive("vault password");
  std::vector<std::string> tokens;  // every token the device held; each must go with its sign-out
  auto token = [&] {
    Json saved = kv::parseJSON(readFile(d.dataDir() + "/cloud-private.json")).value_or(Json::object());
    if (saved.contains("token")) tokens.push_back(saved["token"]);
  };

  struct Step {
    const char* name;
    std::string method;
    Json params;
  } steps[] = {
      {"register", "cloud.register", {{"username", "ann"}, {"password", first}, {"deviceName", "pc"}}},
      {"vault enable", "cloud.vault.enable", {{"password", vaultPassword}}},
      {"vault lock", "cloud.vault.lock", Json::object()},
      {"vault unlock", "cloud.vault.unlock", {{"password", vaultPassword}}},
      {"vault lock again", "cloud.vault.lock", Json::object()},
      {"a wrong vault password", "cloud.vault.unlock", {{"password", vaultPassword + "x"}}},
      {"password change", "cloud.password", {{"currentPassword", first}, {"newPassword", second}}},
      {"logout", "cloud.logout", Json::object()},
      {"login", "cloud.login", {{"username", "ann"}, {"password", second}, {"deviceName", "pc"}}},
      {"logout again", "cloud.logout", Json::object()},
      {"a wrong login", "cloud.login", {{"username", "ann"}, {"password", first}, {"deviceName", "pc"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    token();
    Json reply = d.call(step.method, step.params);
    const bool wrong = std::string(step.name).starts_with("a wrong");
    ASSERT_EQ(reply.contains("error"), wrong) << reply.dump();
    token();
    std::vector<std::string> needles = {first, second, vaultPassword, vaultPassword + "x"};
    // A token is in memory while it is the device's own: it is looked for once signed out.
    if (!d.result("cloud.status")["connected"].get<bool>()) needles.insert(needles.end(), tokens.begin(), tokens.end());
    EXPECT_EQ(countInMemory(d.pid(), needles), 0u);
  }
  EXPECT_GE(tokens.size(), 2u);
}
