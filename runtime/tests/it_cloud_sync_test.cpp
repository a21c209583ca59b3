// Workspace sync through the socket against the fake cloud service: two runtimes with their own
// data folders on one account are two devices. Private fields stay local, deletions and changes
// travel both ways, conflicts are reported and resolved, every refusal changes nothing.
#include "base/json.hpp"
#include "src/cloud_endpoint.hpp"
#include "support/fake_cloud.hpp"
#include "support/process.hpp"
#include "support/runtime_client.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

Json runbook(const std::string& id, const std::string& param, const std::string& def) {
  return {{"id", id}, {"name", id}, {"command", "echo {{" + param + "}}"}, {"connectionIds", Json::array()},
          {"parameters", {{{"name", param}, {"defaultValue", def}}}}};
}

class CloudSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kv::cloudTestHooksBuilt()) GTEST_SKIP() << "needs a build configured with -DKV_TEST_HOOKS=ON";
    ASSERT_TRUE(cloud.ok()) << cloud.error();
    a = start("a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(signIn(*a, "cloud.register", "laptop").contains("result"));
  }
  std::unique_ptr<CloudRuntime> start(const std::string& name) {
    auto r = std::make_unique<CloudRuntime>(tmp / name, cloud.base(), CloudCerts::shared().ca());
    if (!r->waitReady()) {
      ADD_FAILURE() << "runtime did not start: " << r->child().stderrText();
      return nullptr;
    }
    return r;
  }
  Json signIn(CloudRuntime& r, const std::string& method, const std::string& device) {
    return r.call(method, {{"username", "ann"}, {"password", "correct horse"}, {"deviceName", device}});
  }
  // A second device of the same account, with what the service holds.
  std::unique_ptr<CloudRuntime> secondDevice() {
    auto b = start("b");
    if (!b) return nullptr;
    EXPECT_TRUE(signIn(*b, "cloud.login", "desktop").contains("result"));
    EXPECT_EQ(b->result("cloud.sync", {{"downloadOnly", true}})["status"], "synced");
    return b;
  }
  std::string connection(CloudRuntime& r, const std::string& name, const std::string& host,
                         const std::string& keyPath = "", const std::string& id = "") {
    Json p = {{"name", name}, {"host", host}, {"port", 22}, {"user", "ops"}};
    if (!keyPath.empty()) p["keyPath"] = keyPath;
    if (!id.empty()) p["id"] = id;
    return r.result("connection.upsert", p)["id"];
  }
  Json project(CloudRuntime& r, const std::string& id) {
    for (const auto& p : r.result("project.list")) if (p["id"] == id) return p;
    return Json();
  }
  Json saveProject(CloudRuntime& r, Json p) { return r.result("project.upsert", p); }
  Json workspace() { return cloud.control("GET", "/users/ann/workspace"); }
  size_t requests() { return cloud.log().size(); }
  size_t puts(size_t from = 0) {
    size_t n = 0;
    Json log = cloud.log();
    for (size_t i = from; i < log.size(); ++i) n += log[i]["method"] == "PUT" ? 1 : 0;
    return n;
  }

  TempDir tmp;
  FakeCloud cloud;
  std::unique_ptr<CloudRuntime> a;
};

}  // namespace

TEST_F(CloudSyncTest, FirstSyncKeepsPrivateFieldsAndASecondDeviceDownloads) {
  const std::string conn = connection(*a, "db", "db.example", "/root/.ssh/id_sync");
  Json p = saveProject(*a, {{"name", "Shop"}, {"revision", 0},
                            {"nodes", {{{"id", "n1"}, {"kind", "server"}, {"connectionId", conn}, {"x", 1}, {"y", 1}}}},
                            {"edges", Json::array()}, {"runbooks", {runbook("r1", "db_password", "hunter2")}}});

  Json synced = a->result("cloud.sync");
  EXPECT_EQ(synced["status"], "synced");
  EXPECT_EQ(synced["revision"], 1);
  EXPECT_EQ(synced["connections"], 1);
  EXPECT_EQ(synced["projects"], 1);
  EXPECT_TRUE(synced["lastSyncAt"].is_string());
  Json log = cloud.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["method"], "PUT");
  EXPECT_EQ(log.back()["revision"], 0);

  Json ws = workspace();
  EXPECT_EQ(ws["revision"], 1);
  EXPECT_EQ(ws["snapshot"]["connections"][0].dump(),
            Json({{"id", conn}, {"name", "db"}, {"host", "db.example"}, {"port", 22}, {"user", "ops"}, {"group", ""}})
                .dump());
  const Json& remote = ws["snapshot"]["projects"][0];
  EXPECT_EQ(remote["runbooks"][0]["parameters"][0]["defaultValue"], "");
  EXPECT_EQ(remote["revision"], 1);
  EXPECT_EQ(remote["updatedAt"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(remote["groups"], Json::array());

  Json local = project(*a, p["id"]);
  EXPECT_EQ(local.dump(), p.dump()) << "an unchanged project is kept exactly";
  EXPECT_EQ(local["runbooks"][0]["parameters"][0]["defaultValue"], "hunter2");
  EXPECT_EQ(a->result("cloud.status")["revision"], 1);
  EXPECT_FALSE(fs::exists(tmp / "a/.cloud-rollback.json"));

  // A second device that holds a connection is refused before any request.
  auto b = start("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(signIn(*b, "cloud.login", "desktop").contains("result"));
  const std::string own = connection(*b, "mine", "mine.example");
  const size_t before = requests();
  EXPECT_EQ(b->errorOf("cloud.sync", {{"downloadOnly", true}}),
            "CLOUD_LOCAL_NOT_EMPTY Local data changed; choose manual synchronization");
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(b->call("connection.delete", {{"id", own}})["result"]["ok"], true);

  EXPECT_EQ(b->result("cloud.sync", {{"downloadOnly", true}})["status"], "synced");
  EXPECT_EQ(puts(before), 0u);
  Json mine = a->result("connection.list");
  mine[0].erase("keyPath");
  EXPECT_EQ(b->result("connection.list").dump(), mine.dump());
  Json theirs = project(*b, p["id"]);
  EXPECT_EQ(theirs["revision"], 1);
  EXPECT_EQ(theirs["runbooks"][0]["parameters"][0]["defaultValue"], "");
  EXPECT_EQ(b->result("project.activity", {{"id", p["id"]}})[0]["action"], "cloud.sync");
}

TEST_F(CloudSyncTest, ConflictsAreReportedAndResolvedOnlyAgainstTheSameData) {
  const std::string conn = connection(*a, "web", "web.example");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  auto b = secondDevice();
  ASSERT_TRUE(b);
  auto rename = [&](CloudRuntime& r, const std::string& name) { connection(r, name, "web.example", "", conn); };

  rename(*a, "web-a");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  rename(*b, "web-b");
  const std::string catalog = readFile(tmp / "b/catalog.json");
  size_t before = requests();
  Json conflict = b->result("cloud.sync");
  EXPECT_EQ(conflict["status"], "conflict");
  EXPECT_EQ(conflict["conflicts"].dump(), Json::array({{{"kind", "connection"}, {"id", conn}, {"name", "web-b"}}}).dump());
  EXPECT_EQ(conflict["revision"], 2);
  EXPECT_EQ(conflict["connections"], 1);
  EXPECT_EQ(puts(before), 0u);
  EXPECT_EQ(readFile(tmp / "b/catalog.json"), catalog);
  EXPECT_EQ(b->result("cloud.status")["conflicts"], conflict["conflicts"]);

  EXPECT_EQ(b->result("cloud.sync", {{"resolution", "remote"}})["status"], "synced");
  EXPECT_EQ(b->result("connection.list")[0]["name"], "web-a");
  EXPECT_FALSE(b->result("cloud.status").contains("conflicts"));

  rename(*a, "web-a2");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  rename(*b, "web-b2");
  ASSERT_EQ(b->result("cloud.sync")["status"], "conflict");
  EXPECT_EQ(b->result("cloud.sync", {{"resolution", "local"}})["status"], "synced");
  EXPECT_EQ(workspace()["snapshot"]["connections"][0]["name"], "web-b2");

  // A resolution with none stored, or after a local edit that made the merge clean.
  const std::string stale = "CLOUD_CONFLICT Workspace changed; synchronize again to review the current data";
  EXPECT_EQ(b->errorOf("cloud.sync", {{"resolution", "remote"}}), stale);
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  rename(*a, "web-a3");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  rename(*b, "web-b3");
  ASSERT_EQ(b->result("cloud.sync")["status"], "conflict");
  rename(*b, "web-a3");
  before = requests();
  EXPECT_EQ(b->errorOf("cloud.sync", {{"resolution", "local"}}), stale);
  EXPECT_EQ(puts(before), 0u);
  EXPECT_EQ(b->result("cloud.status")["error"], "CLOUD_CONFLICT");
  Json clean = b->result("cloud.sync");
  EXPECT_EQ(clean["status"], "synced") << clean.dump();
  EXPECT_FALSE(b->result("cloud.status").contains("error"));
}

TEST_F(CloudSyncTest, DeletionsTravelAndATakenOverProjectKeepsItsHistory) {
  const std::string gone = connection(*a, "old", "old.example");
  Json p = saveProject(*a, {{"name", "Shop"}, {"revision", 0}, {"nodes", Json::array()}, {"edges", Json::array()}});
  const std::string id = p["id"];
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  auto b = secondDevice();
  ASSERT_TRUE(b);

  ASSERT_EQ(a->call("connection.delete", {{"id", gone}})["result"]["ok"], true);
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  EXPECT_EQ(workspace()["snapshot"]["connections"], Json::array());
  EXPECT_EQ(b->result("cloud.sync")["status"], "synced");
  EXPECT_EQ(b->result("connection.list"), Json::array());

  // Six saves on b: revision 7 there, uploaded; then a changes the project on the service.
  Json mine = project(*b, id);
  for (int i = 0; i < 6; ++i) {
    mine["description"] = "b" + std::to_string(i);
    mine = saveProject(*b, mine);
  }
  ASSERT_EQ(mine["revision"], 7);
  ASSERT_EQ(b->result("cloud.sync")["status"], "synced");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  Json theirs = project(*a, id);
  theirs["description"] = "from a";
  saveProject(*a, theirs);
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");

  ASSERT_EQ(b->result("cloud.sync")["status"], "synced");
  Json taken = project(*b, id);
  EXPECT_EQ(taken["revision"], 8);
  EXPECT_EQ(taken["description"], "from a");
  Json history = b->result("project.history", {{"id", id}});
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[1]["revision"], 7) << history.dump();
  Json last = b->result("project.activity", {{"id", id}})[0];
  EXPECT_EQ(last["action"], "cloud.sync");
  EXPECT_EQ(last["actor"], "human");
  EXPECT_EQ(last["revision"], 8);
  EXPECT_EQ(last["detail"], "Shop");

  // A local deletion reaches the service, and from there the other device with its journal.
  ASSERT_EQ(b->call("project.delete", {{"id", id}, {"revision", 8}})["result"]["ok"], true);
  ASSERT_EQ(b->result("cloud.sync")["status"], "synced");
  EXPECT_EQ(workspace()["snapshot"]["projects"], Json::array());
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  EXPECT_EQ(a->result("project.list"), Json::array());
  EXPECT_EQ(a->errorOf("project.history", {{"id", id}}), "NOT_FOUND Project not found");
  EXPECT_FALSE(fs::exists(tmp / "a/.cloud-rollback.json"));
  EXPECT_FALSE(fs::exists(tmp / "b/.cloud-rollback.json"));
}

// A save while the upload travels is caught before the commit: the next attempt merges it, so it
// is neither lost locally nor left off the service.
TEST_F(CloudSyncTest, ASaveDuringTheUploadIsMergedByTheNextAttempt) {
  connection(*a, "one", "one.example");
  cloud.fault({{"match", {{"method", "PUT"}, {"path", "/v1/workspace"}}}, {"count", 1}, {"delay", 1.5}});
  const size_t before = requests();
  Json synced;
  std::thread sync([&] { synced = a->call("cloud.sync"); });
  // The service logs the PUT as it arrives and holds its answer back for 1.5 s.
  for (int i = 0; i < 500 && puts(before) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  connection(*a, "late", "late.example");
  sync.join();
  ASSERT_EQ(synced["result"]["status"], "synced") << synced.dump();
  EXPECT_EQ(synced["result"]["connections"], 2);
  EXPECT_EQ(puts(before), 2u);
  std::vector<std::string> remote, local;
  const Json ws = workspace(), list = a->result("connection.list");
  for (const auto& c : ws["snapshot"]["connections"]) remote.push_back(c["name"]);
  for (const auto& c : list) local.push_back(c["name"]);
  std::sort(remote.begin(), remote.end());
  std::sort(local.begin(), local.end());
  EXPECT_EQ(remote, (std::vector<std::string>{"late", "one"}));
  EXPECT_EQ(local, remote);
}

namespace {

// Names by id of a list of records ({"id", "name", …}).
std::map<std::string, std::string> namesById(const Json& list) {
  std::map<std::string, std::string> out;
  if (list.is_array())
    for (const auto& e : list) out[e.value("id", "")] = e.value("name", "");
  return out;
}

// Waits until `done` holds, polling every 10 ms for at most 30 s.
template <class Done>
bool waitFor(const Done& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

// An upload the service took is what both sides agree on, whatever became of its answer: local
// saves that kept landing through every attempt, a runtime killed while the answer was held back,
// an answer that broke off. The next edit of the same connection then synchronizes with no
// conflict against this device's own upload, and a change from the service that went up with the
// upload is not undone by it.
TEST_F(CloudSyncTest, AnUploadTheServiceTookIsTheBaseWhateverBecameOfItsAnswer) {
  const std::string db = connection(*a, "db", "db.example");
  const std::string web = connection(*a, "web", "web.example");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  const Json put = {{"method", "PUT"}, {"path", "/v1/workspace"}};
  auto rename = [&](const std::string& name) { connection(*a, name, "db.example", "", db); };
  auto served = [&] { return workspace()["revision"].get<int64_t>(); };
  auto servedName = [&](const std::string& id) { return namesById(workspace()["snapshot"]["connections"])[id]; };
  auto localName = [&](const std::string& id) { return namesById(a->result("connection.list"))[id]; };
  // A sync whose result is not waited for; the reply lands in `reply`.
  struct Pending {
    std::thread thread;
    Json reply;
    std::atomic<bool> done{false};
  };
  auto syncInBackground = [&](Pending& p) {
    p.thread = std::thread([&] {
      p.reply = a->call("cloud.sync");
      p.done = true;
    });
  };

  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"saves during every upload",
       [&] {
         // Each answer is held back until a save has landed after the service took the upload.
         cloud.fault({{"match", put}, {"count", 4}, {"delay", 3}});
         rename("db saved 0");
         const int64_t from = served();
         Pending p;
         syncInBackground(p);
         for (int i = 1; i <= 4; ++i) {
           ASSERT_TRUE(waitFor([&] { return p.done || served() >= from + i; })) << "upload " << i;
           ASSERT_FALSE(p.done) << p.reply.dump();
           rename("db saved " + std::to_string(i));
         }
         p.thread.join();
         EXPECT_EQ(RuntimeClient(a->socket()).errorOf(p.reply),
                   "CLOUD_BUSY Workspace changed during synchronization; try again");
       }},
      {"a kill while the answer is held back",
       [&] {
         cloud.fault({{"match", put}, {"count", 1}, {"delay", 30}});
         rename("db killed");
         const int64_t from = served();
         Pending p;
         syncInBackground(p);
         ASSERT_TRUE(waitFor([&] { return served() > from; }));
         a->child().signal(SIGKILL);
         p.thread.join();
         ASSERT_TRUE(a->child().wait(std::chrono::seconds(10)));
         a = start("a");
         ASSERT_TRUE(a);
       }},
      {"an answer that breaks off",
       [&] {
         cloud.fault({{"match", put}, {"count", 1}, {"drop", true}});
         rename("db dropped");
         const int64_t from = served();
         EXPECT_NE(a->errorOf("cloud.sync"), "");
         EXPECT_GT(served(), from);
       }},
      {"an answer that breaks off, the upload carrying a change from the service",
       [&] {
         Json ws = workspace();
         for (auto& c : ws["snapshot"]["connections"]) if (c["id"] == web) c["name"] = "web from the service";
         ws["revision"] = ws["revision"].get<int64_t>() + 1;
         cloud.control("PUT", "/users/ann/workspace", ws);
         cloud.fault({{"match", put}, {"count", 1}, {"drop", true}});
         rename("db dropped again");
         const int64_t from = served();
         EXPECT_NE(a->errorOf("cloud.sync"), "");
         EXPECT_GT(served(), from);
         EXPECT_EQ(servedName(web), "web from the service");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string edit = std::string("db after ") + c.name;
    rename(edit);
    const Json next = a->call("cloud.sync");
    EXPECT_EQ(next["result"]["status"], "synced") << next.dump();
    EXPECT_EQ(servedName(db), edit);
    EXPECT_EQ(localName(db), edit);
    // Each case starts from data both sides agree on.
    if (next["result"]["status"] == "conflict") a->call("cloud.sync", {{"resolution", "local"}});
  }
  EXPECT_EQ(localName(web), "web from the service");
  EXPECT_EQ(servedName(web), "web from the service");
}

// The reply to an upload the service took is lost, the other device then synchronizes a change
// of its own, and this device edits the same connection and project again: what it sent for an
// entity is its own base for that entity, so the sync finds no conflict with its own upload, keeps
// the newest edits and takes the other device's change.
TEST_F(CloudSyncTest, AnEntityThisDeviceUploadedIsItsOwnBaseAfterTheOtherDeviceSynced) {
  const std::string db = connection(*a, "db", "db.example");
  const std::string web = connection(*a, "web", "web.example");
  Json shop = saveProject(*a, {{"name", "Shop"}, {"revision", 0}, {"nodes", Json::array()}, {"edges", Json::array()}});
  const std::string shopId = shop["id"];
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  auto b = secondDevice();
  ASSERT_TRUE(b);
  const Json put = {{"method", "PUT"}, {"path", "/v1/workspace"}};
  auto served = [&] { return workspace()["revision"].get<int64_t>(); };
  auto edit = [&](const std::string& name) {
    connection(*a, name, "db.example", "", db);
    Json p = project(*a, shopId);
    p["name"] = name;
    saveProject(*a, p);
  };

  struct Case {
    const char* name;
    std::function<void()> loseReply;
  };
  const Case cases[] = {
      {"an answer that breaks off",
       [&] {
         cloud.fault({{"match", put}, {"count", 1}, {"drop", true}});
         const int64_t from = served();
         EXPECT_NE(a->errorOf("cloud.sync"), "");
         EXPECT_GT(served(), from);
       }},
      {"a kill while the answer is held back",
       [&] {
         cloud.fault({{"match", put}, {"count", 1}, {"delay", 30}});
         const int64_t from = served();
         std::thread sync([&] { a->call("cloud.sync"); });
         const bool taken = waitFor([&] { return served() > from; });
         a->child().signal(SIGKILL);
         sync.join();
         ASSERT_TRUE(taken);
         ASSERT_TRUE(a->child().wait(std::chrono::seconds(10)));
         a = start("a");
         ASSERT_TRUE(a);
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(round++);
    edit("sent " + n);
    c.loseReply();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(b->result("cloud.sync")["status"], "synced");
    EXPECT_EQ(namesById(b->result("connection.list"))[db], "sent " + n);
    connection(*b, "web from b " + n, "web.example", "", web);
    ASSERT_EQ(b->result("cloud.sync")["status"], "synced");

    edit("newest " + n);
    const Json next = a->call("cloud.sync");
    EXPECT_EQ(next["result"]["status"], "synced") << next.dump();
    EXPECT_EQ(namesById(a->result("connection.list"))[db], "newest " + n);
    EXPECT_EQ(project(*a, shopId)["name"], "newest " + n);
    EXPECT_EQ(namesById(workspace()["snapshot"]["connections"])[db], "newest " + n);
    EXPECT_EQ(namesById(workspace()["snapshot"]["projects"])[shopId], "newest " + n);
    EXPECT_EQ(namesById(a->result("connection.list"))[web], "web from b " + n);
    ASSERT_EQ(b->result("cloud.sync")["status"], "synced");
    EXPECT_EQ(namesById(b->result("connection.list"))[db], "newest " + n);
    // Each case starts from data both sides agree on.
    if (next["result"]["status"] == "conflict") a->call("cloud.sync", {{"resolution", "local"}});
  }
}

// A cloud-private.json damaged while the runtime runs is written whole again from the state in
// memory by the next commit, of the cloud state alone or of all three files, so the next start
// finds a valid file.
TEST_F(CloudSyncTest, ADamagedCloudStateIsWrittenWholeByTheNextCommit) {
  const std::string db = connection(*a, "db", "db.example");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a sync with nothing to take or send", [] {}},
      {"a sync that takes a change from the service",
       [&] {
         Json ws = workspace();
         ws["snapshot"]["connections"][0]["name"] = "db from the service";
         ws["revision"] = ws["revision"].get<int64_t>() + 1;
         cloud.control("PUT", "/users/ann/workspace", ws);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    writeFile(tmp / "a/cloud-private.json", "{\"token\":");
    const Json synced = a->call("cloud.sync");
    EXPECT_EQ(synced.value("result", Json::object()).value("status", ""), "synced") << synced.dump();
    auto state = kv::parseJSON(readFile(tmp / "a/cloud-private.json"));
    ASSERT_TRUE(state && state->contains("base")) << readFile(tmp / "a/cloud-private.json");
    EXPECT_EQ((*state)["revision"], workspace()["revision"]);
    a.reset();
    a = start("a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->result("cloud.status")["connected"].get<bool>());
  }
  EXPECT_EQ(namesById(a->result("connection.list"))[db], "db from the service");
}

TEST_F(CloudSyncTest, UploadRacesAndInvalidRemoteSnapshotsChangeNothing) {
  connection(*a, "one", "one.example");
  cloud.fault({{"match", {{"method", "PUT"}, {"path", "/v1/workspace"}}}, {"count", 3}, {"status", 409}, {"body", ""}});
  size_t before = requests();
  EXPECT_EQ(a->result("cloud.sync")["status"], "synced");
  EXPECT_EQ(puts(before), 4u);

  connection(*a, "two", "two.example");
  cloud.fault({{"match", {{"method", "PUT"}, {"path", "/v1/workspace"}}}, {"count", 4}, {"status", 409}, {"body", ""}});
  EXPECT_EQ(a->errorOf("cloud.sync"), "CLOUD_BUSY Workspace changed during synchronization; try again");
  EXPECT_EQ(a->result("cloud.status")["error"], "CLOUD_BUSY");

  const Json ws = workspace();
  const std::string catalog = readFile(tmp / "a/catalog.json"), projects = readFile(tmp / "a/projects.json"),
                    priv = readFile(tmp / "a/cloud-private.json");
  struct Case {
    std::string name;
    Json snapshot;
    std::string error;
  };
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i)
    many.push_back({{"id", "c" + std::to_string(i)}, {"name", "n"}, {"host", "h"}, {"port", 22}, {"user", "u"},
                    {"group", ""}});
  Json pem = {{"id", "p1"}, {"name", "P"}, {"description", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----"},
              {"revision", 1}, {"updatedAt", "1970-01-01T00:00:00Z"}, {"nodes", Json::array()}, {"edges", Json::array()},
              {"groups", Json::array()}, {"runbooks", Json::array()}};
  Json secretDefault = pem;
  secretDefault["description"] = "";
  secretDefault["runbooks"] = {runbook("r", "api_token", "t0ken")};
  const Case cases[] = {
      {"1001 connections", {{"connections", many}, {"projects", Json::array()}},
       "CLOUD_INVALID_DATA Cloud snapshot has invalid collection limits"},
      {"no projects list", {{"connections", Json::array()}},
       "CLOUD_INVALID_DATA Cloud snapshot has invalid collection limits"},
      {"a private key block", {{"connections", Json::array()}, {"projects", {pem}}},
       "CLOUD_INVALID_DATA Remove private key material from project text before synchronizing"},
      {"a private default", {{"connections", Json::array()}, {"projects", {secretDefault}}},
       "CLOUD_INVALID_DATA Cloud snapshot contains a private parameter default"},
      {"a bad port", {{"connections", {{{"id", "c"}, {"name", "n"}, {"host", "h"}, {"port", 0}, {"user", "u"}, {"group", ""}}}},
                      {"projects", Json::array()}},
       "CLOUD_INVALID_DATA Cloud snapshot contains an invalid connection"},
  };
  for (const auto& c : cases) {
    cloud.control("PUT", "/users/ann/workspace", {{"revision", 9}, {"snapshot", c.snapshot}});
    before = requests();
    EXPECT_EQ(a->errorOf("cloud.sync"), c.error) << c.name;
    EXPECT_EQ(puts(before), 0u) << c.name;
  }
  // An undeclared key anywhere in the document is an invalid reply.
  cloud.control("PUT", "/users/ann/workspace", {{"revision", 9}, {"snapshot", {{"connections", Json::array()},
                                                                              {"projects", Json::array()},
                                                                              {"extra", 1}}}});
  EXPECT_EQ(a->errorOf("cloud.sync"), "CLOUD_INVALID_DATA Cloud returned an invalid response");
  EXPECT_EQ(readFile(tmp / "a/catalog.json"), catalog);
  EXPECT_EQ(readFile(tmp / "a/projects.json"), projects);
  EXPECT_EQ(readFile(tmp / "a/cloud-private.json"), priv);
  (void)ws;
}

TEST_F(CloudSyncTest, AnOpenSessionKeepsItsHostFromBeingChangedByTheService) {
  SshdFixture& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  RuntimeClient c(a->socket());
  const std::string conn = c.addFixtureConnection(f);
  ASSERT_FALSE(conn.empty());
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  ASSERT_FALSE(c.openSession(conn).empty());

  Json ws = workspace();
  ws["snapshot"]["connections"][0]["host"] = "elsewhere.example";
  ws["revision"] = ws["revision"].get<int>() + 1;
  cloud.control("PUT", "/users/ann/workspace", ws);
  const std::string catalog = readFile(tmp / "a/catalog.json");
  const size_t before = requests();
  EXPECT_EQ(a->errorOf("cloud.sync"),
            "CONNECTION_IN_USE Close active sessions before changing this connection's SSH host, port or user");
  EXPECT_EQ(puts(before), 0u);
  EXPECT_EQ(readFile(tmp / "a/catalog.json"), catalog);
}

TEST_F(CloudSyncTest, AStopDuringAHeldExchangeEndsAtOnceWithoutAJournal) {
  connection(*a, "db", "db.example");
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  ASSERT_TRUE(a->result("cloud.configure", {{"autoSync", true}})["autoSync"].get<bool>());
  a.reset();
  cloud.fault({{"match", {{"method", "GET"}, {"path", "/v1/workspace"}}}, {"count", 10}, {"delay", 30}});
  const size_t before = requests();
  a = start("a");
  ASSERT_TRUE(a);
  auto held = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requests() == before && std::chrono::steady_clock::now() < held)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(requests(), before) << "the start-up pass asked for the workspace";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stop = std::chrono::steady_clock::now();
  a->child().signal(SIGTERM);
  auto status = a->child().wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(tmp / "a/.cloud-rollback.json"));
}

// kill -9 at a random moment of a sync that changes nothing, of two that change only the cloud
// state (a local edit of a connection or of a project, uploaded) and of one that changes the
// catalogue, the projects and the cloud state (an edit made on the service): after the restart
// the three files are all as before or all as after, and a sync that answered "synced" is never
// lost.
TEST_F(CloudSyncTest, AKillDuringASyncLeavesTheFilesAllOldOrAllNew) {
  const std::string db = connection(*a, "db", "db.example");
  connection(*a, "web", "web.example");
  // The largest description a project may hold, so that projects.json takes a while to write.
  const Json shop = saveProject(*a, {{"name", "Shop"}, {"description", std::string(32 * 1024, 'd')}, {"revision", 0},
                                     {"nodes", Json::array()}, {"edges", Json::array()}});
  ASSERT_TRUE(shop.contains("id")) << shop.dump();
  const Json first = a->result("cloud.sync");
  ASSERT_EQ(first["status"], "synced");
  ASSERT_EQ(first["projects"], 1);
  const char* names[] = {"catalog.json", "projects.json", "cloud-private.json"};
  // The cloud state as JSON without the record of an upload under way, which is written before
  // the upload leaves and goes with the commit: it belongs to neither the old files nor the new.
  auto files = [&] {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(readFile(tmp / ("a/" + std::string(n))));
    if (auto state = kv::parseJSON(out[2]); state && state->is_object()) {
      state->erase("upload");
      out[2] = state->dump();
    }
    return out;
  };
  // The files agree with each other and with the service: the state after a completed sync.
  auto allNew = [&](const std::vector<std::string>& f) {
    auto catalog = kv::parseJSON(f[0]), projects = kv::parseJSON(f[1]), state = kv::parseJSON(f[2]);
    Json service = workspace();
    if (!catalog || !projects || !state || !state->contains("base")) return false;
    const Json& base = (*state)["base"];
    const auto remoteConnections = namesById(service["snapshot"]["connections"]);
    const auto remoteProjects = namesById(service["snapshot"]["projects"]);
    return (*state)["revision"] == service["revision"] && namesById(base["connections"]) == remoteConnections &&
           namesById((*catalog)["connections"]) == remoteConnections && namesById(base["projects"]) == remoteProjects &&
           namesById(*projects) == remoteProjects;
  };

  // Kills land anywhere from the request's start to half a sync's time past its usual end.
  const auto timed = std::chrono::steady_clock::now();
  ASSERT_EQ(a->result("cloud.sync")["status"], "synced");
  const auto span = std::max<int64_t>(
      20000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed).count() * 3 / 2);
  std::mt19937 random(std::random_device{}());
  int old = 0, updated = 0;
  for (int round = 0; round < 50; ++round) {
    // 13 syncs with no change, 26 that rewrite only the cloud state, 11 that rewrite all three.
    const int kind = round < 39 ? round % 3 : 3;
    const std::string name = "db " + std::to_string(round);
    if (kind == 1) connection(*a, name, "db.example", "", db);
    if (kind == 2) {
      Json p = project(*a, shop["id"]);
      p["name"] = "Shop " + std::to_string(round);
      ASSERT_TRUE(saveProject(*a, p).contains("id")) << "round " << round;
    }
    if (kind == 3) {
      Json ws = workspace();
      for (auto& c : ws["snapshot"]["connections"]) if (c["id"] == db) c["name"] = name;
      for (auto& p : ws["snapshot"]["projects"]) if (p["id"] == shop["id"]) p["name"] = name;
      ws["revision"] = ws["revision"].get<int64_t>() + 1;
      cloud.control("PUT", "/users/ann/workspace", ws);
    }
    const auto before = files();
    std::atomic<bool> synced{false};
    std::thread sync([&] {
      Json reply = a->call("cloud.sync");
      synced = reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
               reply["result"].value("status", "") == "synced";
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span)(random)));
    a->child().signal(SIGKILL);
    sync.join();
    const bool acknowledged = synced;
    ASSERT_TRUE(a->child().wait(std::chrono::seconds(10)));
    a.reset();
    a = start("a");
    ASSERT_TRUE(a) << "round " << round;
    EXPECT_FALSE(fs::exists(tmp / "a/.cloud-rollback.json")) << "round " << round;
    const auto after = files();
    const bool same = after == before, whole = allNew(after);
    EXPECT_TRUE(same || whole) << "round " << round << " (kind " << kind << "): the files are mixed";
    if (acknowledged) {
      EXPECT_TRUE(whole) << "round " << round << ": an answered sync was lost";
    }
    old += same ? 1 : 0;
    updated += !same && whole ? 1 : 0;
    // An upload the service took before the kill, with the commit lost, is merged like an edit made
    // there: this sync catches the base up, so that the next round starts from agreed data.
    ASSERT_EQ(a->result("cloud.sync")["status"], "synced") << "round " << round;
  }
  std::printf("kills: %d left the old files, %d the new ones\n", old, updated);
}
