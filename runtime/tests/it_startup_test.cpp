// Start-up of the built runtime: a data folder that would take over a system folder is refused
// with nothing changed, and a run killed during save storms leaves nothing the next start keeps.
#include "base/json.hpp"
#include "platform/identity.hpp"
#include "src/leftovers.hpp"
#include "support/process.hpp"
#include "support/runtime_client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

struct FolderState {
  mode_t mode = 0;
  std::set<std::string> names;
  bool operator==(const FolderState&) const = default;
};

FolderState stateOf(const std::string& dir) {
  FolderState s;
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) s.mode = st.st_mode & 07777;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) s.names.insert(e.path().filename());
  return s;
}

std::set<std::string> idsOf(const Json& list) {
  std::set<std::string> ids;
  if (list.is_array())
    for (auto& e : list) ids.insert(e.value("id", ""));
  return ids;
}

}  // namespace

TEST(StartupDataDir, RefusesTheRootTheHomeAndFoldersAboveItAndChangesNothing) {
  TempDir tmp;
  const std::string home = tmp / "home/user";
  fs::create_directories(home);
  chmod((tmp / "home").c_str(), 0755);
  chmod(home.c_str(), 0755);
  kvtest::writeFile(home + "/.profile", "# mine\n");
  symlink(home.c_str(), (tmp / "to-home").c_str());
  const std::string refused =
      "Kestrelvane runtime: data-dir must be a folder of its own, not the root folder, the home folder or a folder that holds it: ";
  // "/" comes last and only once every other case was refused by the binary and the same check
  // refuses it here, so that a broken check can never make the machine's root folder private.
  struct Case { std::string dir; std::string watched; } cases[] = {
      {home, home}, {tmp / "home", tmp / "home"}, {tmp / "to-home", home}, {home + "/", home}, {"/", "/"},
  };
  bool allRefused = true;
  for (auto& c : cases) {
    if (c.dir == "/" && (!allRefused || !kv::checkDataDirLocation("/"))) {
      ADD_FAILURE() << "the root folder case is not run: the check does not hold";
      break;
    }
    FolderState before = stateOf(c.watched), homeBefore = stateOf(home);
    auto r = run({"env", "HOME=" + home, runtimeBinary(), "serve", "--socket", testSocket("dd"), "--data-dir", c.dir},
                 std::chrono::seconds(20));
    allRefused &= r.status == 1;
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.err, refused + c.dir + "\n") << c.dir;
    EXPECT_TRUE(stateOf(c.watched) == before) << c.dir << ": the folder's mode and entries are unchanged";
    EXPECT_TRUE(stateOf(home) == homeBefore) << c.dir;
  }
  fs::create_directories(home + "/.local/share");
  RuntimeProcess below(home + "/.local/share/kv");
  EXPECT_TRUE(below.waitReady()) << "a folder below the home is fine: " << below.child().stderrText();
}

// Clients save connections and generate keys as fast as they can while the runtime is killed
// with SIGKILL at a random moment; each restart must find every acknowledged record, no
// temporary and no key file that the catalogue does not name.
TEST(StartupLeftovers, KillDuringSaveStormsLeavesNoTemporaryAndNoUnnamedKey) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::mutex ackMu;
  std::set<std::string> ackedKeys, ackedConnections;
  std::mt19937 random(std::random_device{}());
  int leftoversBeforeRestart = 0;
  constexpr int kRounds = 6;

  auto checkAfterStart = [&](RuntimeProcess& rt) {
    for (auto& e : fs::directory_iterator(data))
      EXPECT_FALSE(kv::isTemporaryName(e.path().filename().string())) << e.path();
    RuntimeClient client(rt.socket());
    std::set<std::string> keys = idsOf(client.result("key.list"));
    std::set<std::string> conns = idsOf(client.result("connection.list"));
    for (auto& e : fs::directory_iterator(data + "/keys"))
      EXPECT_TRUE(keys.count(e.path().filename())) << "unnamed key file " << e.path();
    std::lock_guard<std::mutex> lk(ackMu);
    for (auto& id : ackedKeys) {
      EXPECT_TRUE(keys.count(id)) << "acknowledged key lost: " << id;
      EXPECT_TRUE(fs::exists(data + "/keys/" + id)) << "acknowledged key file lost: " << id;
    }
    for (auto& id : ackedConnections) EXPECT_TRUE(conns.count(id)) << "acknowledged connection lost: " << id;
  };

  for (int round = 0; round < kRounds; ++round) {
    RuntimeProcess rt(data);
    ASSERT_TRUE(rt.waitReady(std::chrono::seconds(30))) << rt.child().stderrText();
    checkAfterStart(rt);

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 12; ++c) {
      clients.emplace_back([&, c] {
        RuntimeClient client(rt.socket());
        for (int i = 0; !stop; ++i) {
          bool key = (c + i) % 2 == 0;
          Json saved = key ? client.result("key.generate", {{"name", "storm"}})
                           : client.result("connection.upsert", {{"name", "storm"}, {"host", "h" + std::to_string(i)},
                                                                 {"user", "u"}, {"group", std::string(16384, 'g')}});
          if (!saved.is_object()) continue;
          std::lock_guard<std::mutex> lk(ackMu);
          (key ? ackedKeys : ackedConnections).insert(saved.value("id", ""));
        }
      });
    }
    // Kill at a random moment, but while a save is writing its temporary when one is seen
    // within a few seconds, so that the kills hit the window the clean-up is for.
    auto earliest = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + random() % 800);
    auto latest = earliest + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < latest) {
      bool saving = false;
      std::error_code ec;
      for (auto& e : fs::directory_iterator(data, ec)) saving |= kv::isTemporaryName(e.path().filename().string());
      if (saving && std::chrono::steady_clock::now() >= earliest) break;
    }
    rt.child().signal(SIGKILL);
    EXPECT_TRUE(rt.child().wait(std::chrono::seconds(10)).has_value());
    stop = true;
    for (auto& t : clients) t.join();

    auto catalog = kv::parseJSON(readFile(data + "/catalog.json"));
    std::set<std::string> named = catalog ? idsOf((*catalog)["keys"]) : std::set<std::string>();
    for (auto& e : fs::directory_iterator(data)) leftoversBeforeRestart += kv::isTemporaryName(e.path().filename().string());
    for (auto& e : fs::directory_iterator(data + "/keys")) leftoversBeforeRestart += !named.count(e.path().filename());
  }
  RuntimeProcess rt(data);
  ASSERT_TRUE(rt.waitReady(std::chrono::seconds(30))) << rt.child().stderrText();
  checkAfterStart(rt);
  EXPECT_FALSE(ackedKeys.empty());
  EXPECT_FALSE(ackedConnections.empty());
  EXPECT_GT(leftoversBeforeRestart, 0) << "no kill hit a save, so the clean-up was not exercised";
  std::cout << "leftovers found after the kills: " << leftoversBeforeRestart << " in " << kRounds << " rounds\n";
}
