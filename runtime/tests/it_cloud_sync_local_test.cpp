// Workspace sync of a Server in this process against the fake cloud service: what a client cannot
// cause (a failing write of the local files, a token that expired locally) and the background
// loop's timing with its own delays. Start-up recovery from a journal goes through the built runtime.
#include "base/json.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/cloud_endpoint.hpp"
#include "src/server.hpp"
#include "support/cloud_sync_access.hpp"
#include "support/fake_cloud.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kNotCommitted = "CLOUD_STORAGE_ERROR Cloud import was not committed; local data was preserved";
const std::string kBlocked = "CLOUD_STORAGE_ERROR Restart Kestrelvane to recover an interrupted local save";

class LocalSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
    ASSERT_TRUE(cloud.ok()) << cloud.error();
    setenv("KESTRELVANE_TEST_CLOUD_BASE", cloud.base().c_str(), 1);
    setenv("KESTRELVANE_TEST_CLOUD_CA", CloudCerts::shared().ca().c_str(), 1);
    server = open();
    ASSERT_TRUE(server);
    ASSERT_EQ(error("cloud.register", {{"username", "ann"}, {"password", "pw"}, {"deviceName", "laptop"}}), "");
  }
  void TearDown() override {
    if (server) server->Close();
  }
  std::unique_ptr<kv::Server> open() {
    auto s = kv::Server::NewWithVaultKeyProvider(dir(), nullptr);
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return nullptr;
    }
    return std::move(*s);
  }
  std::string dir() const { return tmp / "data"; }
  Json call(const std::string& method, const Json& params = Json::object()) {
    auto r = server->Call("human", "", method, params.dump());
    if (!r) {
      auto e = r.error().toRPC();
      return Json{{"error", e.code + " " + e.message}};
    }
    return *r;
  }
  std::string error(const std::string& method, const Json& params = Json::object()) {
    Json r = call(method, params);
    return r.is_object() && r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : "";
  }
  std::string connection(const std::string& name) {
    return call("connection.upsert", {{"name", name}, {"host", name + ".example"}, {"user", "ops"}})["id"];
  }
  // Requests of one method and path so far.
  size_t count(const std::string& method, const std::string& path = "/v1/workspace") {
    size_t n = 0;
    for (const auto& e : cloud.log()) n += e["method"] == method && e["path"] == path ? 1 : 0;
    return n;
  }
  // Waits until at least `n` workspace GETs were made; the time it happened, or none.
  std::optional<Clock::time_point> waitGets(size_t n, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (count("GET") >= n) return Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
  // The three files, the cloud state without the record of an upload under way: that record is
  // written before the upload leaves, so a commit rolled back keeps it.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const char* name : {"catalog.json", "projects.json", "cloud-private.json"}) out[name] = readFile(dir() + "/" + name);
    if (auto state = kv::parseJSON(out["cloud-private.json"]); state && state->is_object()) {
      state->erase("upload");
      out["cloud-private.json"] = state->dump();
    }
    return out;
  }
  // A writer that fails the commit's writes whose count `fails` names; the record of the upload,
  // written before the commit, passes uncounted.
  void failCommitWrites(std::atomic<int>& writes, bool (*fails)(int), const char* text) {
    kv::CloudSyncTestAccess::setWriter(*server, [&writes, fails, text](const std::string& path, std::string_view bytes) -> kv::Err {
      const bool uploadRecord = path.ends_with("cloud-private.json") && bytes.find("\"upload\":") != std::string_view::npos;
      if (!uploadRecord && fails(++writes)) return kv::Error::plain(text);
      return kv::atomicJSONBytes(path, bytes);
    });
  }
  // Another device's edit on the service: a connection and the first project renamed, so that a
  // sync changes all three local files.
  void renameOnService(const std::string& id, const std::string& name) {
    Json ws = cloud.control("GET", "/users/ann/workspace");
    for (auto& c : ws["snapshot"]["connections"])
      if (c["id"] == id) c["name"] = name;
    ws["snapshot"]["projects"][0]["name"] = name;
    ws["revision"] = ws["revision"].get<int64_t>() + 1;
    cloud.control("PUT", "/users/ann/workspace", ws);
  }
  void firstSyncWithAutoSync() {
    connection("db");
    ASSERT_EQ(call("cloud.sync")["status"], "synced");
    ASSERT_TRUE(call("cloud.configure", {{"autoSync", true}})["autoSync"].get<bool>());
  }

  TempDir tmp;
  FakeCloud cloud;
  std::unique_ptr<kv::Server> server;
};

}  // namespace

TEST_F(LocalSyncTest, AFailedWriteIsRolledBackAndAFailedRestoreBlocksUntilRestart) {
  const std::string db = connection("db");
  Json p = call("project.upsert", {{"name", "Shop"}, {"revision", 0}, {"nodes", Json::array()}, {"edges", Json::array()}});
  ASSERT_EQ(call("cloud.sync")["status"], "synced");

  // The third write fails, the restore works: the three files stay as they were.
  connection("web");
  renameOnService(db, "db two");
  auto before = files();
  std::atomic<int> writes{0};
  failCommitWrites(writes, [](int n) { return n == 3; }, "disk full");
  EXPECT_EQ(error("cloud.sync"), kNotCommitted);
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(tmp / "data/.cloud-rollback.json"));
  EXPECT_FALSE(kv::CloudSyncTestAccess::storageBlocked(*server));
  EXPECT_EQ(call("connection.list").size(), 2u);
  EXPECT_EQ(call("cloud.status")["error"], "CLOUD_STORAGE_ERROR");

  // The restore fails too: every call but the update handshake is refused until a restart.
  writes = 0;
  failCommitWrites(writes, [](int n) { return n >= 3; }, "disk gone");
  connection("cache");
  renameOnService(db, "db three");
  before = files();
  EXPECT_EQ(error("cloud.sync"), kNotCommitted);
  EXPECT_TRUE(kv::CloudSyncTestAccess::storageBlocked(*server));
  EXPECT_TRUE(fs::exists(tmp / "data/.cloud-rollback.json"));
  for (const char* method : {"connection.list", "project.list", "cloud.status", "cloud.sync"})
    EXPECT_EQ(error(method), kBlocked) << method;
  Json prepared = call("update.prepare");
  ASSERT_TRUE(prepared.contains("token")) << prepared.dump();
  EXPECT_EQ(call("update.cancel", {{"token", prepared["token"]}})["ok"], true);

  server->Close();
  server.reset();
  server = open();
  ASSERT_TRUE(server);
  EXPECT_FALSE(fs::exists(tmp / "data/.cloud-rollback.json"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(call("connection.list").size(), 3u);
  EXPECT_EQ(call("project.list")[0]["id"], p["id"]);
  EXPECT_EQ(call("cloud.sync")["status"], "synced");
}

TEST_F(LocalSyncTest, TheLoopPassesAfterItsDelayAndEveryPeriod) {
  firstSyncWithAutoSync();
  const size_t gets = count("GET");
  const auto started = Clock::now();
  server->startBackground(std::chrono::milliseconds(3000), std::chrono::milliseconds(750));
  EXPECT_TRUE(call("cloud.status")["backgroundSync"].get<bool>());
  auto first = waitGets(gets + 1, std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_GE(*first - started, std::chrono::milliseconds(700));
  auto second = waitGets(gets + 2, std::chrono::seconds(15));
  ASSERT_TRUE(second);
  EXPECT_GE(*second - started, std::chrono::milliseconds(2900));
  EXPECT_EQ(count("PUT"), 1u) << "nothing changed, nothing uploaded";
}

TEST_F(LocalSyncTest, ABurstOfSavesGivesOnePassADelayAfterTheFirst) {
  firstSyncWithAutoSync();
  const size_t gets = count("GET");
  // The delay is long beside the burst (five saves, tens of milliseconds on a quiet machine), so
  // that the whole burst falls within it however loaded the machine is.
  const auto delay = std::chrono::milliseconds(2500);
  server->startBackground(std::chrono::seconds(60), delay);
  ASSERT_TRUE(waitGets(gets + 1, std::chrono::seconds(10)));  // the start-up pass
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t quiet = count("GET");
  const auto burst = Clock::now();
  Json p = call("project.upsert", {{"name", "Shop"}, {"revision", 0}, {"nodes", Json::array()}, {"edges", Json::array()}});
  for (int i = 1; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p["description"] = std::to_string(i);
    p = call("project.upsert", p);
  }
  const auto lastSave = Clock::now();
  ASSERT_LT(lastSave - burst, delay - std::chrono::milliseconds(500)) << "the burst outlasted the delay";
  EXPECT_EQ(count("GET"), quiet) << "no pass during the burst";
  auto pass = waitGets(quiet + 1, std::chrono::seconds(15));
  ASSERT_TRUE(pass);
  EXPECT_GE(*pass - burst, delay - std::chrono::milliseconds(50));
  // A pass per save, or one a delay after the last save, would come by now.
  std::this_thread::sleep_for(delay - (*pass - lastSave) + std::chrono::milliseconds(700));
  EXPECT_EQ(count("GET"), quiet + 1) << "one pass for the burst";
  EXPECT_EQ(cloud.control("GET", "/users/ann/workspace")["snapshot"]["projects"][0]["description"], "4");
}

TEST_F(LocalSyncTest, PassesSendNothingWithoutAutoSyncAFirstSyncAValidTokenOrWhileAnUpdateIsPrepared) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no first sync", [&] { connection("db"); }},
      {"automatic sync off",
       [&] {
         connection("db");
         ASSERT_EQ(call("cloud.sync")["status"], "synced");
       }},
      {"token expired",
       [&] {
         firstSyncWithAutoSync();
         kv::CloudSyncTestAccess::expireLocally(*server);
       }},
      {"update prepared",
       [&] {
         firstSyncWithAutoSync();
         ASSERT_TRUE(call("update.prepare").contains("token"));
       }},
  };
  for (auto& c : cases) {
    server->Close();
    server.reset();
    fs::remove_all(tmp / "data");
    cloud.control("POST", "/reset");
    server = open();
    ASSERT_TRUE(server);
    ASSERT_EQ(error("cloud.register", {{"username", "ann"}, {"password", "pw"}, {"deviceName", "laptop"}}), "");
    c.arrange();
    const size_t before = cloud.log().size();
    server->startBackground(std::chrono::milliseconds(400), std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(cloud.log().size(), before) << c.name;
  }
}

TEST_F(LocalSyncTest, ABackgroundConflictIsReportedInTheStatus) {
  const std::string conn = connection("db");
  ASSERT_EQ(call("cloud.sync")["status"], "synced");
  ASSERT_TRUE(call("cloud.configure", {{"autoSync", true}})["autoSync"].get<bool>());
  Json ws = cloud.control("GET", "/users/ann/workspace");
  ws["snapshot"]["connections"][0]["name"] = "theirs";
  ws["revision"] = 2;
  cloud.control("PUT", "/users/ann/workspace", ws);
  call("connection.upsert", {{"id", conn}, {"name", "ours"}, {"host", "db.example"}, {"user", "ops"}});

  server->startBackground(std::chrono::seconds(60), std::chrono::milliseconds(100));
  const auto end = Clock::now() + std::chrono::seconds(10);
  Json status;
  while (Clock::now() < end) {
    status = call("cloud.status");
    if (status.contains("error")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status["error"], "CLOUD_CONFLICT") << status.dump();
  EXPECT_EQ(status["conflicts"].dump(), Json::array({{{"kind", "connection"}, {"id", conn}, {"name", "ours"}}}).dump());
  EXPECT_EQ(count("PUT"), 1u);
  EXPECT_EQ(call("cloud.sync", {{"resolution", "local"}})["status"], "synced");
  EXPECT_FALSE(call("cloud.status").contains("error"));
}

// A journal the start-up cannot trust stops the runtime and stays; an interrupted commit is
// rolled back before anything is read.
TEST(CloudRecoveryStart, AnInvalidJournalStopsTheRuntimeAndAnInterruptedCommitIsRolledBack) {
  const std::string valid = R"({"exists":true,"data":{"revision":0,"autoSync":false}})";
  struct Case {
    std::string name;
    std::string journal;
  } cases[] = {
      {"version 2", R"({"version":2,"files":{"catalog.json":{"exists":false},"projects.json":{"exists":false},"cloud-private.json":)" + valid + "}}"},
      {"no cloud-private.json", R"({"version":1,"files":{"catalog.json":{"exists":false},"projects.json":{"exists":false}}})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp / "data");
    writeFile(tmp / "data/.cloud-rollback.json", c.journal);
    RuntimeProcess rt(tmp / "data");
    EXPECT_FALSE(rt.waitReady(std::chrono::seconds(10))) << c.name;
    auto status = rt.child().wait(std::chrono::seconds(10));
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_EQ(rt.child().stderrText(), "Kestrelvane runtime: Invalid cloud recovery journal\n") << c.name;
    EXPECT_EQ(readFile(tmp / "data/.cloud-rollback.json"), c.journal) << c.name;
  }

  // Stopped after catalog.json was replaced: the old catalogue comes back, projects.json (absent
  // before) goes, and the journal is deleted before the runtime reads any of them.
  TempDir tmp;
  fs::create_directories(tmp / "data");
  const std::string oldCatalog =
      R"({"connections":[{"id":"c1","name":"old","host":"old.example","port":22,"user":"ops","group":""}],"keys":[]})";
  writeFile(tmp / "data/catalog.json", R"({"connections":[],"keys":[]})");
  writeFile(tmp / "data/projects.json", "[]");
  writeFile(tmp / "data/.cloud-rollback.json",
            R"({"version":1,"files":{"catalog.json":{"exists":true,"data":)" + oldCatalog +
                R"(},"projects.json":{"exists":false},"cloud-private.json":)" + valid + "}}");
  RuntimeProcess rt(tmp / "data");
  ASSERT_TRUE(rt.waitReady(std::chrono::seconds(15))) << rt.child().stderrText();
  EXPECT_FALSE(fs::exists(tmp / "data/.cloud-rollback.json"));
  EXPECT_FALSE(fs::exists(tmp / "data/projects.json"));
  EXPECT_EQ(readFile(tmp / "data/catalog.json"), oldCatalog);
  EXPECT_EQ(readFile(tmp / "data/cloud-private.json"), R"({"revision":0,"autoSync":false})");
}
