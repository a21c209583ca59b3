// The runtime's keychain client against small shell programs standing in for a misbehaving
// desktop program, and against the real `kestrelvane-desktop --credential-keychain` on a private
// session bus with gnome-keyring's Secret Service.
#include "base/encoding.hpp"
#include "src/cloud_endpoint.hpp"
#include "src/vault_helper_process.hpp"
#include "src/vault_keychain.hpp"
#include "support/fake_cloud.hpp"
#include "support/process.hpp"
#include "support/process_tree.hpp"
#include "support/secret_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kLocked = "Unlock system credential storage to use saved credentials";
const std::string kNoResponse = "System credential storage did not return a valid response";
const std::string kNotSaved = "System credential storage did not save the vault key";
const std::string kInvalidKey = "The saved vault key is invalid";
const std::string kKey = std::string(31, '\xfb') + "\x01";  // base64url with "-" and "_"

// What a call came to: "key:<hex>", "none", "ok", or the error's code and message.
std::string outcome(const Result<std::optional<SecretBuffer>>& r) {
  if (!r) return r.error().toRPC().code + " " + r.error().text();
  if (!*r) return "none";
  return "key:" + hexLower((*r)->view());
}
std::string outcome(const Err& e) { return e ? e->toRPC().code + " " + e->text() : "ok"; }
std::string unavailable(const std::string& m) { return "CLOUD_VAULT_UNAVAILABLE " + m; }

std::string writeScript(const kvtest::TempDir& tmp, const std::string& name, const std::string& body) {
  const std::string path = tmp / name;
  kvtest::writeFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Running, or a zombie that nobody has reaped yet, counts as left; a process that is gone or only
// a zombie of an ended group does not run any more.
bool stillRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool noneRunning(const std::vector<pid_t>& pids, std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  for (;;) {
    bool any = false;
    for (pid_t p : pids) any = any || stillRunning(p);
    if (!any) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::istringstream in(kvtest::readFile(file));
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(KeychainStandIn, RepliesAreJudgedByTheirRules) {
  kvtest::TempDir tmp;
  const std::string value = base64URLEncode(kKey);
  const std::string key = "key:" + hexLower(kKey);
  const std::string reply = "{\"value\":\"" + value + "\"}";
  // A reply padded with spaces to exactly `size` bytes.
  auto padded = [](const std::string& r, size_t size) {
    return "printf '%s' '" + r + "'; head -c " + std::to_string(size - r.size()) + " /dev/zero | tr '\\0' ' '";
  };
  struct Case {
    std::string action, script, expected;
  } cases[] = {
      {"get", "printf '%s\\n' '" + reply + "'", key},
      {"get", "printf '{\"error\":\"KEYCHAIN_NOT_FOUND\"}'; exit 3", "none"},
      {"get", "printf '{\"error\":\"KEYCHAIN_UNAVAILABLE\"}\\n'", unavailable(kLocked)},
      {"get", "printf '{\"error\":\"KEYCHAIN_INVALID_VALUE\"}\\n'", unavailable(kLocked)},
      {"get", "printf '%s' '" + reply + "'; exit 1", unavailable(kLocked)},
      {"get", "printf '%s' '" + reply + "'; kill -9 $$", unavailable(kLocked)},
      {"get", "printf '{\"value\":\"" + value + "=\"}'", unavailable(kInvalidKey)},
      {"get", "printf '{\"value\":\"" + base64URLEncode(kKey.substr(1)) + "\"}'", unavailable(kInvalidKey)},
      {"get", "printf '{\"value\":\"" + value.substr(0, 42) + "F\"}'", unavailable(kInvalidKey)},
      {"get", "printf '{\"ok\":true}'", unavailable(kInvalidKey)},
      {"get", "printf '{\"value\":\"" + value + "\",\"ok\":true,\"more\":[1,{}]}'", key},
      {"get", padded(reply, kVaultHelperOutputBytes), key},
      {"get", padded(reply, kVaultHelperOutputBytes + 1), unavailable(kNoResponse)},
      {"get", "exec yes", unavailable(kNoResponse)},  // stops at the bound, not at the deadline
      {"get", "true", unavailable(kNoResponse)},
      {"get", "printf ' \\n'", unavailable(kNoResponse)},
      {"get", "printf '{}{}'", unavailable(kNoResponse)},
      {"get", "printf '[]'", unavailable(kNoResponse)},
      {"get", "printf 'null'", unavailable(kNoResponse)},
      {"get", "printf '{\"value\":5}'", unavailable(kNoResponse)},
      {"get", "printf '{\"value\":'", unavailable(kNoResponse)},
      {"set", "printf '{\"ok\":true}\\n'", "ok"},
      {"set", "printf '{\"ok\":true,\"note\":\"x\"}'", "ok"},
      {"set", "printf '{\"ok\":true}'; exit 1", unavailable(kLocked)},
      {"set", "printf '{\"ok\":false}'", unavailable(kNotSaved)},
      {"set", "printf '{}'", unavailable(kNotSaved)},
      {"set", "printf '{\"error\":\"KEYCHAIN_NOT_FOUND\"}'", unavailable(kLocked)},
      {"set", "printf '{\"error\":\"KEYCHAIN_INVALID_REQUEST\"}'", unavailable(kLocked)},
      {"delete", "printf '{\"ok\":true}'", "ok"},
      {"delete", "printf '{\"error\":\"KEYCHAIN_NOT_FOUND\"}'", unavailable(kLocked)},
      {"delete", "printf '{\"value\":\"x\"}'", unavailable(kNotSaved)},
  };
  int n = 0;
  for (const auto& c : cases) {
    nativeVaultKeychain helper(writeScript(tmp, "helper" + std::to_string(n++), c.script));
    const auto start = Clock::now();
    std::string got = c.action == "get"   ? outcome(helper.Get("acct"))
                      : c.action == "set" ? outcome(helper.Set("acct", kKey))
                                          : outcome(helper.Delete("acct"));
    EXPECT_EQ(got, c.expected) << c.action << ": " << c.script;
    EXPECT_LT(secondsSince(start), 5) << c.script;
  }
  EXPECT_EQ(outcome(nativeVaultKeychain(tmp / "missing").Get("acct")), unavailable(kNoResponse));
  EXPECT_EQ(outcome(nativeVaultKeychain(tmp.path()).Set("acct", kKey)), unavailable(kNoResponse));
}

// One argument, the request on standard input and then its end, standard error discarded, a
// process group of its own, the runtime's working folder, and no other descriptor.
TEST(KeychainStandIn, WhatTheHelperIsGiven) {
  kvtest::TempDir tmp;
  const std::string seen = tmp / "seen";
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const std::string helper = writeScript(
      tmp, "helper",
      "{ echo \"$#|$1\"; cat; echo; readlink /proc/$$/fd/2; cut -d' ' -f5 /proc/$$/stat; echo $$; pwd;\n"
      "  [ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked || echo closed; } > '" + seen + "'\n"
      "printf '{\"ok\":true}'");
  nativeVaultKeychain keychain(helper);
  ASSERT_EQ(outcome(keychain.Set("acct-1", kKey)), "ok");
  close(leaked);
  std::istringstream lines(kvtest::readFile(seen));
  std::string args, request, stderrTarget, group, pid, cwd, fd;
  std::getline(lines, args);
  std::getline(lines, request);
  std::getline(lines, stderrTarget);
  std::getline(lines, group);
  std::getline(lines, pid);
  std::getline(lines, cwd);
  std::getline(lines, fd);
  EXPECT_EQ(args, "1|--credential-keychain");
  EXPECT_EQ(request, "{\"account\":\"acct-1\",\"action\":\"set\",\"value\":\"" + base64URLEncode(kKey) + "\"}");
  EXPECT_EQ(stderrTarget, "/dev/null");
  EXPECT_EQ(group, pid) << "the helper leads its own process group";
  EXPECT_EQ(cwd, std::filesystem::current_path().string());
  EXPECT_EQ(fd, "closed");
}

TEST(KeychainStandIn, GetRequestCarriesNoValue) {
  kvtest::TempDir tmp;
  const std::string seen = tmp / "seen";
  nativeVaultKeychain keychain(
      writeScript(tmp, "helper", "cat > '" + seen + "'; printf '{\"error\":\"KEYCHAIN_NOT_FOUND\"}'"));
  EXPECT_EQ(outcome(keychain.Get("a_b-C")), "none");
  EXPECT_EQ(kvtest::readFile(seen), "{\"account\":\"a_b-C\",\"action\":\"get\"}");
  EXPECT_EQ(outcome(keychain.Delete("a_b-C")), unavailable(kLocked));
  EXPECT_EQ(kvtest::readFile(seen), "{\"account\":\"a_b-C\",\"action\":\"delete\"}");
}

// A get that does not answer is killed with everything it started after 10 s.
TEST(KeychainStandIn, GetIsCutAtTenSeconds) {
  kvtest::TempDir tmp;
  const std::string pids = tmp / "pids";
  nativeVaultKeychain keychain(
      writeScript(tmp, "helper", "echo $$ > '" + pids + "'; sleep 15 & echo $! >> '" + pids + "'; wait"));
  const auto start = Clock::now();
  EXPECT_EQ(outcome(keychain.Get("acct")), unavailable(kNoResponse));
  const double took = secondsSince(start);
  EXPECT_GE(took, 9.9);
  EXPECT_LT(took, 14);
  auto started = pidsIn(pids);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(noneRunning(started, std::chrono::seconds(3)));
}

// Set and delete have 120 s: a helper that answers after 11 s is waited for.
TEST(KeychainStandIn, SetOutlastsTheGetLimit) {
  kvtest::TempDir tmp;
  nativeVaultKeychain keychain(writeScript(tmp, "helper", "sleep 11; printf '{\"ok\":true}'"));
  EXPECT_EQ(outcome(keychain.Set("acct", kKey)), "ok");
}

// At the limit the whole group goes, also when the helper itself has ended but something it left
// behind still holds its output open; the answer it gave then counts as a failed run.
TEST(KeychainStandIn, TheLimitEndsTheWholeGroup) {
  kvtest::TempDir tmp;
  const std::string pids = tmp / "pids";
  const std::string helper =
      writeScript(tmp, "helper", "sleep 30 & echo $! > '" + pids + "'; printf '{\"ok\":true}'; exit 0");
  boundedVaultOutput out;
  const auto start = Clock::now();
  VaultHelperRun run = runVaultHelper(helper, "{}", std::chrono::milliseconds(1500), out);
  EXPECT_GE(secondsSince(start), 1.4);
  EXPECT_LT(secondsSince(start), 6);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.timedOut);
  EXPECT_TRUE(run.failed());
  EXPECT_EQ(out.view(), "{\"ok\":true}");
  EXPECT_TRUE(noneRunning(pidsIn(pids), std::chrono::seconds(3)));

  // A helper that ends normally leaves nothing of its group either.
  const std::string quick =
      writeScript(tmp, "quick", "sleep 30 >/dev/null & echo $! > '" + pids + "'; printf '{\"ok\":true}'");
  boundedVaultOutput out2;
  run = runVaultHelper(quick, "{}", std::chrono::seconds(10), out2);
  EXPECT_FALSE(run.failed());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(noneRunning(pidsIn(pids), std::chrono::seconds(3)));
}

// Stopping does not wait for a helper that never answers (a credential store whose unlock prompt
// nobody answers): SIGTERM while cloud.vault.enable waits for it ends the helper's whole group, the
// method answers as for a helper at its time limit, and the runtime is gone within its grace.
TEST(KeychainStandIn, StoppingTheRuntimeEndsAHelperThatNeverAnswers) {
  if (!cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
  kvtest::FakeCloud cloud;
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  kvtest::TempDir tmp;
  // The installed layout, with a helper of our own beside the runtime (a copy: links are resolved).
  std::filesystem::create_directories(tmp / "app/binaries");
  const std::string runtime = tmp / "app/binaries/kestrelvane-runtime";
  std::filesystem::copy_file(kvtest::runtimeBinary(), runtime);
  const std::string pids = tmp / "pids";
  writeScript(tmp, "app/kestrelvane-desktop", "echo $$ > '" + pids + "'; sleep 600 & echo $! >> '" + pids + "'; wait");

  kvtest::CloudRuntime rt(tmp / "data", cloud.base(), kvtest::CloudCerts::shared().ca(), runtime);
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  ASSERT_EQ(rt.errorOf("cloud.register", {{"username", "ann"}, {"password", "correct horse"}, {"deviceName", "pc"}}), "");
  EXPECT_EQ(rt.result("cloud.vault.status")["available"], true);

  Json answer;
  std::thread enable([&] { answer = rt.call("cloud.vault.enable", {{"password", "vault password 1"}}); });
  const bool waiting = kvtest::waitFor([&] { return pidsIn(pids).size() == 2; }, std::chrono::seconds(30));
  const auto start = Clock::now();
  rt.child().signal(SIGTERM);
  const std::optional<int> status = rt.child().wait(std::chrono::seconds(20));
  const double took = secondsSince(start);
  enable.join();
  ASSERT_TRUE(waiting) << "the helper never started";
  ASSERT_TRUE(status.has_value()) << "the runtime still runs";
  EXPECT_EQ(*status, 0) << rt.child().stderrText();
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(noneRunning(pidsIn(pids), std::chrono::seconds(3)));
  // The method ended before the runtime did; its reply may or may not have been written.
  if (answer.contains("error") && answer["error"]["code"] != "TEST") {
    EXPECT_EQ(answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>(),
              unavailable(kNoResponse));
  }
}

// ---- the real desktop program ----

namespace {

// A private session bus with gnome-keyring's Secret Service (support/secret_service.hpp). The
// helper gets the bus through the environment of this process, as the runtime's helper does.
class KeychainDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    program = std::string(KV_BINARY_DIR) + "/app/kestrelvane-desktop";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    service = std::make_unique<kvtest::SecretService>(tmp.path());
    ASSERT_TRUE(service->ok()) << service->error();
  }

  void TearDown() override { service.reset(); }

  kvtest::ProcResult secretTool(const std::vector<std::string>& args, const std::string& input = "") {
    return service->secretTool(args, input);
  }

  kvtest::TempDir tmp;
  std::string program;
  kvtest::SavedSessionEnvironment saved;
  std::unique_ptr<kvtest::SecretService> service;
};

constexpr const char* kSchema = kvtest::kKeychainSchema;

}  // namespace

TEST_F(KeychainDesktop, SetGetDeleteThroughTheSecretService) {
  auto found = vaultKeychainFor(std::string(KV_BINARY_DIR) + "/app/binaries/kestrelvane-runtime");
  ASSERT_NE(found, nullptr) << "the staged runtime finds the staged desktop program";
  EXPECT_EQ(found->path, std::filesystem::canonical(program).string());
  nativeVaultKeychain& keychain = *found;
  const std::string account = "acct_7-X";
  EXPECT_EQ(outcome(keychain.Get(account)), "none");
  EXPECT_EQ(outcome(keychain.Set(account, kKey)), "ok");
  EXPECT_EQ(outcome(keychain.Get(account)), "key:" + hexLower(kKey));
  EXPECT_EQ(secretTool({"lookup", "xdg:schema", kSchema, "account", account}).out, kKey);
  const std::string other(32, '\x00');
  EXPECT_EQ(outcome(keychain.Set(account, other)), "ok");
  EXPECT_EQ(outcome(keychain.Get(account)), "key:" + hexLower(other));
  EXPECT_EQ(outcome(keychain.Get(account + "2")), "none");
  EXPECT_EQ(outcome(keychain.Delete(account)), "ok");
  EXPECT_EQ(outcome(keychain.Delete(account)), "ok") << "deleting a missing item succeeds";
  EXPECT_EQ(outcome(keychain.Get(account)), "none");
}

TEST_F(KeychainDesktop, RefusalsOfTheDesktopProgram) {
  nativeVaultKeychain keychain(program);
  // An item whose secret is not 32 bytes.
  auto stored = secretTool({"store", "--label=short", "xdg:schema", kSchema, "account", "short"}, std::string(31, 'a'));
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(outcome(keychain.Get("short")), unavailable(kLocked));
  // An account the desktop program does not take.
  EXPECT_EQ(outcome(keychain.Set("a.b", kKey)), unavailable(kLocked));
  EXPECT_EQ(outcome(keychain.Get("a.b")), unavailable(kLocked));
  EXPECT_EQ(outcome(keychain.Delete("a.b")), unavailable(kLocked));
}

TEST_F(KeychainDesktop, NoSessionBus) {
  nativeVaultKeychain keychain(program);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  mkdir((tmp / "empty-run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (tmp / "empty-run").c_str(), 1);
  EXPECT_EQ(outcome(keychain.Get("acct")), unavailable(kLocked));
  EXPECT_EQ(outcome(keychain.Set("acct", kKey)), unavailable(kLocked));
  EXPECT_EQ(outcome(keychain.Delete("acct")), unavailable(kLocked));
}
