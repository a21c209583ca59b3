// Projects through the built runtime's socket: saves with their revision rule and limits, the
// journal (history, restore, activity), events from file saves and operations against the real
// sshd fixture, and projects.json across restarts.
#include "base/json.hpp"
#include "base/text.hpp"
#include "src/runbook_template.hpp"
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

using namespace kvtest;
using kv::Json;
namespace fs = std::filesystem;

namespace {

// This is 2^53 - 1. Up to here a double holds each whole number exactly, so a JSON reader that
// uses doubles cannot confuse two revisions.
constexpr int64_t kMaxRevision = 9007199254740991;

// The kind follows from conn: with a connection the node is a server, without one it is a note and
// has no connectionId field at all.
Json node(const std::string& id, const std::string& conn = "", double x = 10, double y = 10) {
  Json n = {{"id", id}, {"kind", conn.empty() ? "note" : "server"}, {"x", x}, {"y", y}};
  if (!conn.empty()) n["connectionId"] = conn;
  return n;
}

// Without an id and with revision 0 a save creates a project. Groups, workspace and runbooks are
// left absent, which differs from sending them empty.
Json project(const std::string& name, Json nodes = Json::array()) {
  return {{"name", name}, {"revision", 0}, {"nodes", std::move(nodes)}, {"edges", Json::array()}};
}

// Each test gets its own data folder and a running runtime. restart() replaces the process but
// keeps the folder, which is how a test sees what was really stored.
class ProjectsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<RuntimeProcess> rt;
  std::unique_ptr<RuntimeClient> c;

  void SetUp() override { restart(); }
  // The client goes first, then the old process, before the new one starts; otherwise two runtimes
  // would work on the same folder. If the start fails, ASSERT leaves here and c stays null.
  void restart() {
    c.reset();
    rt.reset();
    rt = std::make_unique<RuntimeProcess>(tmp / "data");
    ASSERT_TRUE(rt->waitReady(std::chrono::seconds(30))) << rt->child().stderrText();
    c = std::make_unique<RuntimeClient>(rt->socket());
  }
  Json save(const Json& p, const std::string& actor = "human") { return c->call("project.upsert", p, actor); }
  // Expects success and returns the stored project with its new revision, ready to be edited and
  // sent again. After a refusal it returns null and the test runs on.
  Json saved(const Json& p, const std::string& actor = "human") {
    Json r = save(p, actor);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.value("result", Json());
  }
  // An accepted save gives "" and does change the stored set.
  std::string error(const Json& p) { return c->errorOf(save(p)); }
  std::string connection(const std::string& name) {
    return c->result("connection.upsert", {{"name", name}, {"host", "h-" + name}, {"user", "u"}})["id"];
  }
  // Reads the disk directly, so it shows what was written and not what the runtime holds in
  // memory.
  std::string fileText() { return readFile(tmp / "data/projects.json"); }
};

// Starts the runtime on a prepared projects.json; the error line, or "" when it started.
std::string startWith(const std::string& content) {
  TempDir t;
  const std::string data = t / "data";
  fs::create_directories(data);
  // The folder and the file get owner-only modes; 0600 is also the mode that the runtime's own
  // file has in the restart test.
  chmod(data.c_str(), 0700);
  writeFile(data + "/projects.json", content);
  chmod((data + "/projects.json").c_str(), 0600);
  // A runtime that starts keeps serving, so running into the three seconds is the sign of success.
  // A refusal has to end the process by itself within that time.
  auto r = run({runtimeBinary(), "serve", "--socket", testSocket("load"), "--data-dir", data}, std::chrono::seconds(3));
  if (r.timedOut) return "";
  EXPECT_EQ(readFile(data + "/projects.json"), content) << "the file is left alone";
  return r.err;
}

}  // namespace

TEST_F(ProjectsTest, SaveAssignsIdentityAndGuardsRevisions) {
  // The blanks around the name are there to be trimmed.
  Json first = saved({{"name", " a "}, {"revision", 0}, {"nodes", Json::array()}, {"edges", Json::array()}});
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("^project_[0-9a-f]{24}$"))) << first;
  EXPECT_EQ(first["name"], "a");
  EXPECT_EQ(first["revision"], 1);
  // The reply shows absent parts in two ways: groups are present as null, while workspace is
  // missing altogether.
  EXPECT_TRUE(first["groups"].is_null());
  EXPECT_FALSE(first.contains("workspace"));
  // The fraction is optional and may not end in zero: 05.5Z matches, 05.50Z does not.
  EXPECT_TRUE(std::regex_match(first["updatedAt"].get<std::string>(),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$)")));
  Json again = first;
  // The copy stays at revision 1. The first save matches the stored 1 and makes it 2, so sending
  // the same copy again is a stale write and gives the conflict.
  again["revision"] = 1;
  EXPECT_EQ(saved(again)["revision"], 2);
  const std::string before = fileText();
  EXPECT_EQ(error(again), "CONFLICT Project changed; reload before saving");
  EXPECT_EQ(fileText(), before) << "a refused save changes nothing";

  // A revision other than 0 without an id is a conflict, as there is nothing it could refer to.
  // Once an id is given, the lookup decides and the answer is NOT_FOUND.
  Json stray = project("b");
  stray["revision"] = 1;
  EXPECT_EQ(error(stray), "CONFLICT A new project must have revision 0");
  stray["id"] = "project_000000000000000000000000";
  EXPECT_EQ(error(stray), "NOT_FOUND Project not found");
  // Trimming leaves an empty name, which is refused.
  EXPECT_EQ(error(project("   ")), "INVALID_PARAMS Project ID, name or description is invalid");
  // The revision is a string here, so the request fails to decode and the rules about projects are
  // not reached.
  EXPECT_EQ(c->errorOf(save({{"name", "x"}, {"revision", "1"}})), "INVALID_PARAMS Invalid request parameters");
}

TEST_F(ProjectsTest, SetLimitsCountProjectsAndBytes) {
  // Four projects of about 1.9 MiB fit; a fifth passes 8 MiB.
  Json notes = Json::array();
  // The notes alone are 58 * 32768 = 1,900,544 bytes. Four projects hold 7,602,176 of them, below
  // the limit of 8,388,608; a fifth would make 9,502,720.
  for (int i = 0; i < 58; ++i) notes.push_back(Json{{"id", "n" + std::to_string(i)}, {"kind", "note"}, {"x", 0},
                                                   {"y", 0}, {"notes", std::string(32768, 'x')}});
  for (int i = 0; i < 4; ++i) saved(project("big" + std::to_string(i), notes));
  EXPECT_EQ(error(project("big4", notes)), "LIMIT_EXCEEDED All projects' encoded JSON must not exceed 8 MiB");
  // The refused fifth project left nothing behind, so these 46 small ones bring the count from 4
  // to exactly 50. They still fit in the bytes that remain.
  for (int i = 4; i < 50; ++i) saved(project("p" + std::to_string(i)));
  EXPECT_EQ(error(project("   ")), "LIMIT_EXCEEDED At most 50 projects can be saved") << "even when invalid";
}

TEST_F(ProjectsTest, RefusalsInTheOrderOfTheRules) {
  // Each case starts from the same valid project and applies its edit, so the fault under test is
  // the one the edit brings in.
  auto with = [](const std::function<void(Json&)>& edit) {
    Json p = project("p", {node("a", "c1"), node("b", "c2"), node("n")});
    edit(p);
    return p;
  };
  // The group sits at the last allowed corner with a size of 240 by 120. It is accepted, so the
  // coordinate range applies to its position and not to its far edge.
  Json group = {{"id", "g"}, {"title", "G"}, {"x", 9600}, {"y", 6400}, {"width", 240}, {"height", 120},
                {"collapsed", false}};
  // An empty error means that the project passes these rules. The bounds are inclusive, and 9600.5
  // shows that a fraction is not rounded down into the range.
  struct Case { const char* what; Json p; std::string error; } cases[] = {
      {"(9600, 6400)", with([](Json& p) { p["nodes"][2]["x"] = 9600, p["nodes"][2]["y"] = 6400; }), ""},
      {"x 9600.5", with([](Json& p) { p["nodes"][2]["x"] = 9600.5; }),
       "INVALID_PARAMS Node coordinates must be within 0–9600 by 0–6400"},
      {"group at the corner", with([&](Json& p) { p["groups"] = {group}; }), ""},
      {"51 groups first", with([&](Json& p) {
         p["groups"] = Json::array();
         for (int i = 0; i < 51; ++i) p["groups"].push_back(group);
         // A second fault, checks on a note, which has its own message in a later case. The group
         // count must be reported instead, as it is tested first.
         p["nodes"][2]["checks"] = {{{"id", "c"}, {"kind", "service"}, {"target", "nginx"}}};
       }), "LIMIT_EXCEEDED At most 50 groups and 50 runbooks per project"},
      {"edge to a missing node", with([](Json& p) { p["edges"] = {{{"id", "e"}, {"from", "a"}, {"to", "z"}}}; }),
       "INVALID_PARAMS An edge has invalid references, a duplicate link or invalid fields"},
      {"note with checks", with([](Json& p) { p["nodes"][2]["checks"] = {{{"id", "c"}, {"kind", "service"},
                                                                          {"target", "nginx"}}}; }),
       "INVALID_PARAMS Only server nodes support health checks"},
      {"view Files", with([](Json& p) { p["workspace"] = {{"view", "Files"}}; }),
       "INVALID_PARAMS Invalid workspace view"},
      {"undeclared", with([](Json& p) { p["runbooks"] = {{{"id", "r"}, {"name", "R"}, {"command", "echo {{x}}"}}}; }),
       "INVALID_PARAMS Runbook uses an undeclared parameter"},
  };
  // Nodes name connections c1 and c2 that the catalogue lacks: only validation runs first.
  for (auto& k : cases) {
    std::string got = error(k.p);
    // A project that passes validation still stops at the catalogue check, so no case saves
    // anything and the cases cannot affect each other.
    if (k.error.empty()) EXPECT_EQ(got, "INVALID_PARAMS A newly attached server must exist in the catalog") << k.what;
    else EXPECT_EQ(got, k.error) << k.what;
  }
}

TEST_F(ProjectsTest, RunbookTemplatesThroughTheSocket) {
  // The connection has to exist here: an accepted template is really saved and gives "".
  const std::string conn = connection("web");
  const std::string quoted = "INVALID_PARAMS Use {{parameters}} outside quotes and comments; values are quoted automatically";
  // Quoting protects a value just where the shell reads a plain word. Inside quotes the added
  // quotes would end the outer ones. After a bare $ the value would become $'...', where bash
  // decodes backslashes. In arithmetic, subscripts, let and [[ -eq ]] the value is evaluated as an
  // expression, so a text like a[$(cmd)] could run cmd. In $'it\'s {{a}}' the escaped quote does
  // not end the string, so the placeholder is still inside.
  struct Case { std::string command, error; } cases[] = {
      {"echo {{a}}", ""}, {"[ -f {{a}} ]", ""}, {"X={{a}} cmd", ""}, {"cmd --opt={{a}}", ""},
      {"echo $(echo {{a}})", ""}, {"echo ${x:-y} {{a}}", ""},
      {"echo '{{a}}'", quoted}, {"echo x # {{a}}", quoted},
      {"echo ${{a}} {{b}}", quoted}, {"echo $'it\\'s {{a}}'", quoted}, {"echo $(( {{n}} ))", quoted},
      {"echo ${x:{{n}}}", quoted}, {"echo ${a[{{i}}]}", quoted}, {"a[{{i}}]=1", quoted}, {"(( {{n}} ))", quoted},
      {"[[ {{n}} -eq 1 ]]", quoted}, {"let x={{n}}", quoted},
      {"cat <<EOF\n{{a}}\nEOF", "INVALID_PARAMS Parameterized runbooks do not support shell here-documents"},
  };
  for (auto& k : cases) {
    // All four names are declared for each template, so a refusal cannot come from an undeclared
    // parameter. Declaring more than the command uses is allowed.
    Json params = Json::array();
    for (const char* name : {"a", "b", "n", "i"}) params.push_back({{"name", name}, {"defaultValue", ""}});
    Json p = project("r", {node("a", conn)});
    p["runbooks"] = {{{"id", "r1"}, {"name", "Run"}, {"command", k.command}, {"connectionIds", {conn}},
                      {"parameters", params}}};
    EXPECT_EQ(error(p), k.error) << k.command;
  }
}

TEST_F(ProjectsTest, NewlyAttachedServersMustExistButKeptOnesMayHaveGone) {
  const std::string conn = connection("db");
  Json p = saved(project("srv", {node("a", conn)}));
  EXPECT_EQ(c->errorOf(c->call("connection.delete", {{"id", conn}})), "");
  // The same node with the same connection is not a new attachment, so the catalogue is not asked
  // about it.
  Json unchanged = saved(p);
  EXPECT_EQ(unchanged["revision"], 2) << "a node keeps its since-deleted connection";
  Json renamed = unchanged;
  // A kept attachment is recognised by its node id. With a new id the same connection counts as
  // newly attached and must exist.
  renamed["nodes"][0]["id"] = "a2";
  EXPECT_EQ(error(renamed), "INVALID_PARAMS A newly attached server must exist in the catalog");
  EXPECT_EQ(error(project("fresh", {node("x", conn)})), "INVALID_PARAMS A newly attached server must exist in the catalog");
}

TEST_F(ProjectsTest, AbsentPartsKeepTheStoredOnesAndEmptyOnesClearThem) {
  const std::string conn = connection("app");
  Json p = project("parts", {node("a", conn)});
  // The group has no collapsed field, and the workspace below has no files; both are optional in a
  // save.
  p["groups"] = {{{"id", "g"}, {"title", "G"}, {"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}};
  p["workspace"] = {{"connectionIds", {conn}}, {"view", "files"}};
  p["runbooks"] = {{{"id", "r"}, {"name", "R"}, {"command", "uptime"}}};
  Json v1 = saved(p);

  // An update that leaves out groups, workspace and runbooks, as a client that does not know them
  // would send it.
  Json bare = {{"id", v1["id"]}, {"name", "parts"}, {"revision", 1}, {"nodes", v1["nodes"]}, {"edges", Json::array()}};
  Json v2 = saved(bare);
  EXPECT_EQ(v2["groups"], v1["groups"]);
  EXPECT_EQ(v2["workspace"], v1["workspace"]);
  EXPECT_EQ(v2["runbooks"], v1["runbooks"]);

  Json cleared = bare;
  cleared["revision"] = 2;
  // An empty value is a statement and an absent one is not: [] and {} replace what the previous
  // save had carried over.
  cleared["groups"] = Json::array();
  cleared["workspace"] = Json::object();
  cleared["runbooks"] = Json::array();
  Json v3 = saved(cleared);
  EXPECT_EQ(v3["groups"], Json::array());
  // The empty object is stored in its full form, with both lists present and the earlier view
  // gone.
  EXPECT_EQ(v3["workspace"].dump(), R"({"connectionIds":[],"files":[]})");
  EXPECT_EQ(v3["runbooks"], Json::array());

  // Revision 1 had never been saved with absent parts; a restore of a fresh project's first
  // version brings absence back as absence.
  Json other = saved(project("plain", {node("n")}));
  Json withGroups = other;
  withGroups["groups"] = Json::array();
  // This makes revision 2 with groups set to [], so that the restore has to turn an empty list
  // back into none.
  saved(withGroups);
  Json restored = c->result("project.restore", {{"id", other["id"]}, {"revision", 2}, {"targetRevision", 1}});
  // A restore takes the snapshot as a whole. Were it treated like a save, the absent groups would
  // keep the stored [] and not come back as null.
  EXPECT_TRUE(restored["groups"].is_null()) << restored;
  EXPECT_TRUE(restored["runbooks"].is_null());
  EXPECT_FALSE(restored.contains("workspace"));
}

TEST_F(ProjectsTest, HistoryRestoreAndTheTwentySnapshotBound) {
  Json p = saved(project("h", {node("n1")}));
  const std::string id = p["id"];
  p["nodes"].push_back(node("n2"));
  // Each save sends the previous reply with one more node, so it carries the current revision and
  // passes the guard.
  p = saved(p, "mcp");
  p["nodes"].push_back(node("n3"));
  p = saved(p);
  // The history lists the newest first and includes the current state: three saves give revisions
  // 3, 2 and 1.
  Json history = c->result("project.history", {{"id", id}});
  ASSERT_EQ(history.size(), 3u) << history;
  const char* actors[] = {"human", "mcp", "human"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(history[i]["revision"], 3 - i);
    EXPECT_EQ(history[i]["actor"], actors[i]);
    EXPECT_EQ(history[i]["action"], "saved");
  }

  Json restored = c->result("project.restore", {{"id", id}, {"revision", 3}, {"targetRevision", 1}}, "mcp");
  // Restoring adds a revision; 2 and 3 stay in the history.
  EXPECT_EQ(restored["revision"], 4);
  EXPECT_EQ(restored["nodes"].size(), 1u) << "revision 1's content";
  Json newest = c->result("project.activity", {{"id", id}})[0];
  EXPECT_EQ(newest["action"], "restored");
  EXPECT_EQ(newest["actor"], "mcp");
  EXPECT_EQ(newest["revision"], 4);
  EXPECT_EQ(c->result("project.history", {{"id", id}})[0]["action"], "restored");
  // Revision 3 was current before the restore, so a second restore based on it is refused like a
  // stale save.
  EXPECT_EQ(c->errorOf(c->call("project.restore", {{"id", id}, {"revision", 3}, {"targetRevision", 1}})),
            "CONFLICT Project changed; reload before restoring");
  EXPECT_EQ(c->errorOf(c->call("project.restore", {{"id", id}, {"revision", 4}, {"targetRevision", 9}})),
            "NOT_FOUND Snapshot has expired or does not exist");
  EXPECT_EQ(c->errorOf(c->call("project.history", {{"id", "nope"}})), "NOT_FOUND Project not found");

  p = restored;
  // The restore left revision 4, and 18 further saves make 5 to 22.
  for (int i = 0; i < 18; ++i) p = saved(p);  // 22 saves in all
  history = c->result("project.history", {{"id", id}});
  // The list holds the current revision and 20 snapshots. Index 20 is therefore 22 - 20 = 2, the
  // oldest that can still be restored.
  ASSERT_EQ(history.size(), 21u);
  EXPECT_EQ(history[0]["revision"], 22);
  EXPECT_EQ(history[20]["revision"], 2) << "revision 1 went with the 21st snapshot";
  EXPECT_EQ(c->errorOf(c->call("project.restore", {{"id", id}, {"revision", 22}, {"targetRevision", 1}})),
            "NOT_FOUND Snapshot has expired or does not exist");
}

TEST_F(ProjectsTest, ActivityAppendRulesAndTheHundredEntryBound) {
  const std::string conn = connection("cache");
  Json p = saved(project("act", {node("a", conn), node("n")}));
  const std::string id = p["id"];
  // Without an action the entry becomes a "comment". It carries the project's revision but does
  // not raise it.
  Json entry = c->result("project.activity.append", {{"id", id}, {"detail", "looks fine"}}, "mcp");
  EXPECT_EQ(entry["action"], "comment");
  EXPECT_EQ(entry["actor"], "mcp");
  EXPECT_EQ(entry["revision"], 1);
  EXPECT_TRUE(std::regex_match(entry["id"].get<std::string>(), std::regex("^activity_[0-9a-f]{24}$")));
  // Clients may not use the two actions that the runtime writes itself. An action may have 64
  // bytes but not 65, and a leading blank is refused, not trimmed. A connection has to belong to
  // one of the project's nodes.
  struct Case { Json params; std::string error; } cases[] = {
      {{{"action", "saved"}, {"detail", "x"}}, "INVALID_PARAMS Invalid activity entry"},
      {{{"action", "restored"}, {"detail", "x"}}, "INVALID_PARAMS Invalid activity entry"},
      {{{"action", std::string(65, 'a')}, {"detail", "x"}}, "INVALID_PARAMS Invalid activity entry"},
      {{{"action", " note"}, {"detail", "x"}}, "INVALID_PARAMS Invalid activity entry"},
      {{{"detail", "   "}}, "INVALID_PARAMS Invalid activity entry"},
      {{{"detail", std::string(4097, 'd')}}, "INVALID_PARAMS Invalid activity entry"},
      {{{"detail", "x"}, {"connectionId", "elsewhere"}}, "INVALID_PARAMS Activity server is not in the project"},
      {{{"action", std::string(64, 'a')}, {"detail", "x"}, {"connectionId", conn}}, ""},
  };
  for (auto& k : cases) {
    Json params = k.params;
    params["id"] = id;
    EXPECT_EQ(c->errorOf(c->call("project.activity.append", params)), k.error) << k.params.dump();
  }
  EXPECT_EQ(c->errorOf(c->call("project.activity.append", {{"id", "none"}, {"detail", "x"}})),
            "NOT_FOUND Project not found");
  Json feed = c->result("project.activity", {{"id", id}});
  // The save, the comment and the one accepted case make three; the refused ones left no entry.
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[2]["action"], "saved") << "newest first";
  const std::string oldest = feed[2]["id"];
  // 97 more make exactly 100, so the save is still there as the last entry. The next append pushes
  // it out.
  for (int i = 0; i < 97; ++i) c->result("project.activity.append", {{"id", id}, {"detail", std::to_string(i)}});
  feed = c->result("project.activity", {{"id", id}});
  ASSERT_EQ(feed.size(), 100u);
  EXPECT_EQ(feed[99]["id"], oldest);
  c->result("project.activity.append", {{"id", id}, {"detail", "101st"}});
  feed = c->result("project.activity", {{"id", id}});
  ASSERT_EQ(feed.size(), 100u);
  EXPECT_NE(feed[99]["id"], oldest) << "the 101st entry drops the oldest";
  // The feed has lost the entry of the save by now, so the history must take the author from
  // somewhere other than the feed.
  EXPECT_EQ(c->result("project.history", {{"id", id}})[0]["actor"], "human") << "the save's author survives";
}

TEST_F(ProjectsTest, DeleteGuardsTheRevisionAndTakesTheJournal) {
  Json p = saved(project("gone", {node("n")}));
  // The detail puts something in the journal that has to disappear together with the project.
  c->result("project.activity.append", {{"id", p["id"]}, {"detail", "marker-of-the-journal"}});
  EXPECT_EQ(c->errorOf(c->call("project.delete", {{"id", p["id"]}, {"revision", 2}})),
            "CONFLICT Project changed; reload before deleting");
  EXPECT_EQ(c->errorOf(c->call("project.delete", {{"id", "nope"}, {"revision", 1}})), "NOT_FOUND Project not found");
  EXPECT_EQ(c->result("project.delete", {{"id", p["id"]}, {"revision", 1}}), Json({{"ok", true}}));
  // The whole file is compared, so neither the project nor a part of its journal can remain.
  EXPECT_EQ(fileText(), "[]");
  EXPECT_EQ(c->errorOf(c->call("project.activity", {{"id", p["id"]}})), "NOT_FOUND Project not found");
  // A new project of the same name starts with an empty journal.
  Json fresh = saved(project("gone"));
  // The one entry is the new project's own save; nothing is carried over by name.
  EXPECT_EQ(c->result("project.activity", {{"id", fresh["id"]}}).size(), 1u);
}

TEST_F(ProjectsTest, FailedWriteChangesNothing) {
  Json p = saved(project("w", {node("n")}));
  // A folder where the file must go: the atomic replace fails, as a full disk would.
  fs::remove(tmp / "data/projects.json");
  // The inner folder keeps the target from being empty, and a file cannot be renamed over a
  // folder.
  fs::create_directories(tmp / "data/projects.json/keep");
  p["name"] = "changed";
  Json r = save(p);
  EXPECT_TRUE(r.contains("error")) << r.dump();
  // The state in memory must not run ahead of the disk: name, history and activity are as before
  // the failed save.
  EXPECT_EQ(c->result("project.list")[0]["name"], "w");
  EXPECT_EQ(c->result("project.history", {{"id", p["id"]}}).size(), 1u);
  EXPECT_EQ(c->result("project.activity", {{"id", p["id"]}}).size(), 1u);
  fs::remove_all(tmp / "data/projects.json");
  // p still carries revision 1. That it is accepted and gives 2 shows that the failed save used up
  // no revision.
  EXPECT_EQ(saved(p)["revision"], 2);
}

TEST_F(ProjectsTest, RestartKeepsTheListByteForByteInAPrivateFile) {
  const std::string conn = connection("keep");
  // A fractional coordinate and one at the upper bound: 1.25 must come back as written.
  Json p = project("b", {node("a", conn, 1.25, 6400), node("n")});
  // JSON writers differ in whether they escape these characters, so a change of form between
  // saving and loading would show in the bytes.
  p["description"] = "<html> & \u2028 ✓";
  p["groups"] = {{{"id", "g"}, {"title", "G"}, {"color", "#A0b1C2"}, {"x", 0}, {"y", 0}, {"width", 240},
                  {"height", 120}, {"collapsed", true}}};
  p["nodes"][1]["groupId"] = "g";
  saved(p);
  saved(project("a"));
  // Two projects share the name "a", so that the order by id among equal names can be checked. The
  // save after it gives this one an earlier version to store.
  Json second = saved(project("a"));
  saved(second);
  const std::string body = R"({"method":"project.list"})";
  // The raw reply is kept, not parsed Json, because parsing would hide a difference in number
  // format, escaping or field order.
  const std::string before = rpc(rt->socket(), "human", body).body;
  const std::string index = rpc(rt->socket(), "mcp", body).body;
  restart();
  EXPECT_EQ(rpc(rt->socket(), "human", body).body, before);
  EXPECT_EQ(rpc(rt->socket(), "mcp", body).body, index);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "data/projects.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Eight characters: the bracket, a line break, two blanks, the brace, a line break and the first
  // two blanks of the next line.
  EXPECT_EQ(fileText().substr(0, 8), "[\n  {\n  ") << "two-space indentation";

  Json list = c->result("project.list", Json::object(), "mcp");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_LT(list[0]["id"].get<std::string>(), list[1]["id"].get<std::string>()) << "ties by id";
  EXPECT_EQ(list[2]["name"], "b");
  std::vector<std::string> keys;
  // For an agent the list is an index. The exact keys show that it has counts in place of nodes,
  // edges, groups and runbooks.
  for (auto it = list[2].begin(); it != list[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "revision", "updatedAt", "nodeCount",
                                            "edgeCount", "groupCount", "runbookCount"}));
  EXPECT_EQ(list[2]["nodeCount"], 2);
  EXPECT_EQ(list[2]["groupCount"], 1);
  EXPECT_EQ(list[0]["groupCount"], 0) << "no groups count 0";
}

TEST(ProjectsLoad, BadFilesStopTheStartAndStayUntouched) {
  const std::string id = "project_0123456789abcdef01234567";
  // Builds the JSON by hand, so that files the runtime would not write itself can be tried. The
  // journal text goes in before the closing brace and must therefore begin with a comma.
  auto element = [&](int64_t revision, const std::string& journal = "") {
    return "{\"id\":\"" + id + "\",\"name\":\"p\",\"description\":\"\",\"revision\":" + std::to_string(revision) +
           ",\"updatedAt\":\"2026-01-02T03:04:05.5Z\",\"nodes\":[],\"edges\":[]" + journal + "}";
  };
  auto snapshot = [&](int64_t revision) {
    return "{\"project\":" + element(revision) + ",\"actor\":\"human\",\"action\":\"saved\"}";
  };
  // The revisions are written in the order given, which lets a case put them in the wrong order.
  auto history = [&](std::vector<int64_t> revisions) {
    std::string out = ",\"history\":[";
    for (size_t i = 0; i < revisions.size(); ++i) out += (i ? "," : "") + snapshot(revisions[i]);
    return out + "]";
  };
  // One more than the 20 snapshots allowed. The case gives the project revision 30, so that the
  // snapshots are all older than it and the number alone is wrong.
  std::vector<int64_t> twentyOne;
  for (int i = 1; i <= 21; ++i) twentyOne.push_back(i);
  // The actor is "agent", while the entries made over the socket carry "human" or "mcp".
  const std::string activity =
      ",\"activity\":[{\"id\":\"a1\",\"at\":\"2026-01-02T03:04:05Z\",\"actor\":\"agent\",\"action\":\"saved\","
      "\"detail\":\"p\",\"revision\":1}]";
  const std::string prefix = "Kestrelvane runtime: ";
  // Revisions start at 1 and end at kMaxRevision, so 0 and 2^53 are refused. A snapshot must be
  // older than its project, which rules out 3 at revision 3, and the list must rise, which rules
  // out 2 before 1.
  struct Case { std::string file, error; } cases[] = {
      {"null", "saved projects must be an array"},
      {"[" + element(0) + "]", "invalid saved project revision"},
      {"[" + element(kMaxRevision + 1) + "]", "invalid saved project revision"},
      {"[" + element(1) + "," + element(2) + "]", "duplicate saved project ID"},
      {"[" + element(30, history(twentyOne)) + "]", "invalid project history: history limits exceeded"},
      {"[" + element(3, history({3})) + "]", "invalid project history: invalid snapshot revision"},
      {"[" + element(3, history({2, 1})) + "]", "invalid project history: invalid snapshot revision"},
      {"[" + element(1, activity) + "]", "invalid project history: invalid activity"},
      {"[" + element(1, ",\"lastActor\":\"system\"") + "]", "invalid project history: invalid project revision author"},
      {"{\"a\":1}", "cannot read saved projects: json: cannot unmarshal object into the list of projects"},
  };
  // The whole error output is compared, so a refused start prints this one line and nothing else.
  for (auto& k : cases) EXPECT_EQ(startWith(k.file), prefix + k.error + "\n") << k.file;
  EXPECT_EQ(startWith("[]"), "") << "an empty list starts";
  // The counterpart of the refused histories: snapshot 1 below revision 2 is in order. Like the
  // empty list, it takes the full wait of startWith.
  EXPECT_EQ(startWith("[" + element(2, history({1})) + "]"), "");
}

TEST(ProjectsLoad, RevisionLimitOfAStoredProject) {
  TempDir t;
  const std::string data = t / "data";
  fs::create_directories(data);
  chmod(data.c_str(), 0700);
  const std::string id = "project_0123456789abcdef01234567";
  // The limit itself loads, unlike the value one above it in the previous test.
  writeFile(data + "/projects.json", "[{\"id\":\"" + id + "\",\"name\":\"p\",\"description\":\"\",\"revision\":" +
                                         std::to_string(kMaxRevision) +
                                         ",\"updatedAt\":\"2026-01-02T03:04:05Z\",\"nodes\":[],\"edges\":[]}]");
  chmod((data + "/projects.json").c_str(), 0600);
  RuntimeProcess rt(data);
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  RuntimeClient c(rt.socket());
  // The request names the stored revision, so the conflict check passes and the limit is what
  // refuses it: the next revision would be 2^53.
  EXPECT_EQ(c.errorOf(c.call("project.upsert", {{"id", id}, {"name", "p"}, {"revision", kMaxRevision},
                                                {"nodes", Json::array()}, {"edges", Json::array()}})),
            "LIMIT_EXCEEDED Project revision limit reached");
}

// The size limit is the file's own size, inclusive; an empty file is a decoding error like any other.
TEST(ProjectsLoad, EmptyAndOversizedFilesStopTheStart) {
  const std::string prefix = "Kestrelvane runtime: ";
  EXPECT_EQ(startWith(""), prefix + "cannot read saved projects: unexpected end of JSON input\n");
  // 64 << 20 is 67,108,864 bytes. At that size the file passes the size check and fails on its
  // first zero byte in the decoder; one byte more and the size is reported instead.
  struct Case { off_t size; std::string error; } cases[] = {
      {off_t{64} << 20, "cannot read saved projects: invalid character '\\x00' looking for beginning of value"},
      {(off_t{64} << 20) + 1, "saved projects exceed 64 MiB"},
  };
  for (const auto& k : cases) {
    TempDir t;
    const std::string data = t / "data";
    fs::create_directories(data);
    chmod(data.c_str(), 0700);
    writeFile(data + "/projects.json", "");
    chmod((data + "/projects.json").c_str(), 0600);
    ASSERT_EQ(truncate((data + "/projects.json").c_str(), k.size), 0);  // sparse: no disk used
    // startWith is not used here: it would need the 64 MiB as a string to write and compare, and
    // its wait is shorter. The file's size is compared instead of its content.
    auto r = run({runtimeBinary(), "serve", "--socket", testSocket("load"), "--data-dir", data}, std::chrono::seconds(20));
    EXPECT_FALSE(r.timedOut) << k.size;
    EXPECT_EQ(r.err, prefix + k.error + "\n") << k.size;
    EXPECT_EQ(fs::file_size(data + "/projects.json"), static_cast<uintmax_t>(k.size)) << "the file is left alone";
  }
}

// Events about a server reach every project that holds it, and no other.
TEST(ProjectsEvents, FileSavesAndOperationsReachProjectsOfTheirServer) {
  SessionWorld w;
  ASSERT_EQ(w.start(), "");
  RuntimeClient& c = *w.c;
  // The server of the open session; the events below must be filed under it.
  const std::string conn = c.result("session.list")[0]["connectionId"];
  const std::string other = c.result("connection.upsert", {{"name", "other"}, {"host", "h"}, {"user", "u"}})["id"];
  std::vector<std::string> holding;
  for (int i = 0; i < 2; ++i)
    holding.push_back(c.result("project.upsert", project("hold" + std::to_string(i), {node("s", conn)}))["id"]);
  // This project has a server too, but another one. It shows that events follow the connection and
  // do not go to whatever has a server node.
  const std::string apart = c.result("project.upsert", project("apart", {node("s", other)}))["id"];

  const std::string path = "/tmp/kv-projects-" + std::to_string(getpid()) + ".txt";
  // The command creates the file that is read and written next. Waiting for its end also fixes the
  // order of the events: both operation entries come before the file's.
  Json op = c.result("operation.run", {{"sessionId", w.session}, {"command", "printf x > " + path}});
  ASSERT_TRUE(op.is_object());
  EXPECT_EQ(c.waitOperation(op["id"])["status"], "completed");
  // The write has to name the revision it is based on, and the read supplies it.
  Json read = c.result("files.read", {{"sessionId", w.session}, {"path", path}});
  ASSERT_TRUE(read.is_object());
  Json wrote = c.call("files.write", {{"sessionId", w.session}, {"path", path}, {"content", "y"},
                                      {"revision", read["revision"]}});
  ASSERT_TRUE(wrote.contains("result")) << wrote.dump();

  for (const auto& id : holding) {
    Json feed = c.result("project.activity", {{"id", id}});
    ASSERT_TRUE(feed.is_array());
    std::vector<std::string> actions;
    for (auto& e : feed) actions.push_back(e["action"]);
    // Newest first. One operation leaves two entries, for its start and its end, and reading the
    // file leaves none.
    EXPECT_EQ(actions, (std::vector<std::string>{"file.saved", "operation.completed", "operation.running", "saved"}));
    // The detail is a fixed Russian phrase, "file saved", followed by the path.
    EXPECT_EQ(feed[0]["detail"], "Сохранён файл " + path);
    EXPECT_EQ(feed[0]["connectionId"], conn);
    EXPECT_EQ(feed[0]["actor"], "human");
  }
  // Just its own save, nothing from the other server.
  EXPECT_EQ(c.result("project.activity", {{"id", apart}}).size(), 1u);
  c.result("operation.run", {{"sessionId", w.session}, {"command", "rm -f " + path}});
}

// Every template the rule accepts keeps hostile values as data once they are quoted the way
// runbook preparation quotes them, in bash and in dash.
TEST(RunbookTemplateShells, AcceptedTemplatesNeverRunTheirValues) {
  // These look close to the refused forms but keep the placeholder a plain word: the arithmetic,
  // [[ ]] or let is over before it, let is merely an argument of echo, the $ is escaped, or the
  // quoted backslash does not escape the closing quote.
  const char* templates[] = {
      "echo {{a}}", "[ -f {{a}} ]", "X={{a}} true", "printf %s --opt={{a}}", "echo $(echo {{a}})",
      "echo ${x:-y} {{a}}", "echo ${#x} {{a}}", "echo $((1 + 2)) {{a}}", "[[ -n x ]] && echo {{a}}",
      "let x=1; echo {{a}}", "echo let {{a}}", "ls ./*[0-9] {{a}}", "echo \\${{a}}", "echo '\\' {{a}}",
      "(cd . && echo {{a}})", "echo {{a}}{{b}}", "echo {{a}} {{b}}", "[ {{a}} -eq 1 ]", "test {{a}} = {{b}}",
  };
  // Each value that holds a command would create the file PWNED if the shell ran it: by
  // substitution, as a subscript evaluated in arithmetic, or by ending the quotes early. The lone
  // backslash tries to escape the quote that follows it.
  const char* values[] = {"$(touch PWNED)", "a[$(touch PWNED)]", "`touch PWNED`", "\\", "; touch PWNED #",
                          "'; touch PWNED #", "$'\\''; touch PWNED #"};
  TempDir dir;
  const std::string marker = dir / "PWNED";
  for (const char* t : templates) {
    // A result that converts to false means accepted. The rest is pointless for a refused
    // template, hence ASSERT.
    ASSERT_FALSE(kv::validateRunbookTemplate(t)) << t;
    // b is tried as the lone backslash and as the same value as a, so that templates with two
    // placeholders also get a backslash right before or after a hostile word.
    for (const char* a : values)
      for (const char* b : {values[3], a}) {
        std::string expanded;
        // One pass from left to right over the template: inserted text is not searched again, so a
        // value cannot bring in a placeholder.
        for (size_t i = 0; i < std::strlen(t); ++i) {
          // The placeholder has five characters: 4 are skipped here and the loop's own step takes
          // the fifth.
          if (std::strncmp(t + i, "{{a}}", 5) == 0) expanded += kv::shellQuote(a), i += 4;
          else if (std::strncmp(t + i, "{{b}}", 5) == 0) expanded += kv::shellQuote(b), i += 4;
          else expanded += t[i];
        }
        for (const char* shell : {"bash", "dash"}) {
          // The folder and the command are passed as $1 and $2, so the outer sh does not parse
          // them and just the inner shell does. It runs inside the folder, where the marker would
          // appear. The status is ignored, since some of these templates fail with such values.
          run({"sh", "-c", "cd \"$1\" && exec " + std::string(shell) + " -c \"$2\" >/dev/null 2>&1", "sh", dir.path(),
               expanded},
              std::chrono::seconds(10));
          EXPECT_FALSE(fs::exists(marker)) << shell << ": " << expanded;
          // Removed after each run, so that one failure is not reported again for the runs after
          // it.
          fs::remove(marker);
        }
      }
  }
}
