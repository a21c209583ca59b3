// Workspace sync without a service: the cloud form and canonical JSON with their digests, the
// three-way merge table, the strict reading of the workspace document, and the rollback journal
// (its encoding, a commit whose writes fail, the restore and the start-up recovery).
#include "base/json.hpp"
#include "src/atomic_json.hpp"
#include "src/cloud_journal.hpp"
#include "src/cloud_merge.hpp"
#include "src/cloud_reply.hpp"
#include "src/cloud_snapshot.hpp"
#include "src/cloud_workspace_reply.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace kv;
namespace fs = std::filesystem;

namespace {

Connection conn(const std::string& id, const std::string& name, const std::string& keyPath = "") {
  return Connection{id, name, id + ".example", 22, "ops", "", keyPath};
}

Project project(const std::string& id, const std::string& name) {
  Project p;
  p.id = id;
  p.name = name;
  p.revision = 7;
  p.updatedAt = "2026-03-01T10:00:00.5Z";
  return p;
}

CloudSnapshot snapshot(std::vector<Connection> c, std::vector<Project> p = {}) {
  CloudSnapshot s;
  s.connections = std::move(c);
  s.projects = std::move(p);
  return s;
}

std::string names(const CloudSnapshot& s) {
  std::string out;
  for (const auto& c : s.connections) out += c.id + "=" + c.name + " ";
  for (const auto& p : s.projects) out += p.id + "=" + p.name + " ";
  return out;
}

}  // namespace

TEST(CloudForm, CanonicalJSONAndDigestsIgnoreWhatStaysLocal) {
  Project p = project("p1", "Shop");
  ProjectRunbook r;
  r.id = "r1";
  r.name = "deploy";
  r.command = "echo {{db_password}}";
  r.parameters = {{"db_password", "hunter2"}, {"host", "db1"}};
  p.runbooks = std::vector<ProjectRunbook>{r};
  p.workspace = ProjectWorkspace{{"c1"}, "c1", "", "/home/ops/.ssh/id_ed25519", {{"c1", "/etc/app.conf"}, {"c1", "/keys/k"}}};
  Project form = cloudProject({"/keys/k"}, p);
  EXPECT_EQ(*canonicalJSON(form),
            R"({"id":"p1","name":"Shop","description":"","revision":1,"updatedAt":"1970-01-01T00:00:00Z","nodes":[],)"
            R"("edges":[],"groups":[],"workspace":{"connectionIds":["c1"],"activeConnectionId":"c1","files":[)"
            R"({"connectionId":"c1","path":"/etc/app.conf"}]},"runbooks":[{"id":"r1","name":"deploy",)"
            R"("command":"echo {{db_password}}","connectionIds":[],"parameters":[{"name":"db_password","defaultValue":""},)"
            R"({"name":"host","defaultValue":"db1"}]}]})");
  EXPECT_EQ(*canonicalJSON(cloudProject({}, form)), *canonicalJSON(form)) << "the cloud form is stable";
  EXPECT_NE(canonicalJSON(conn("c1", "db", "/keys/k"))->find("\"keyPath\":\"/keys/k\""), std::string::npos);
  EXPECT_EQ(*canonicalJSON(cloudConnection(conn("c1", "db", "/keys/k"))),
            R"({"id":"c1","name":"db","host":"c1.example","port":22,"user":"ops","group":""})");

  // The snapshot digest: order, key paths, revisions and private defaults do not count.
  Project other = p;
  other.revision = 9;
  other.runbooks->front().parameters[0].defaultValue = "other";
  const std::string d = cloudSnapshotDigest({conn("c2", "b"), conn("c1", "a", "/k")}, {p, project("p0", "x")});
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d, cloudSnapshotDigest({conn("c1", "a"), conn("c2", "b")}, {project("p0", "x"), other}));
  EXPECT_NE(d, cloudSnapshotDigest({conn("c1", "a"), conn("c2", "B")}, {project("p0", "x"), other}));
  // The local digest sees every local change, private fields included.
  std::map<std::string, Connection> local = {{"c1", conn("c1", "a", "/k")}};
  const std::string ld = localCloudDigest(local, {p});
  local["c1"].keyPath = "/k2";
  EXPECT_NE(localCloudDigest(local, {p}), ld);
  EXPECT_NE(localCloudDigest({{"c1", conn("c1", "a", "/k")}}, {other}), ld);
  EXPECT_EQ(localCloudDigest({{"c1", conn("c1", "a", "/k")}}, {p}), ld);
}

TEST(CloudMerge, EachIdIsDecidedByTheFirstMatchingRow) {
  const CloudSnapshot base = snapshot({conn("a", "A"), conn("b", "B"), conn("c", "C"), conn("d", "D"), conn("e", "E")},
                                      {project("p", "P")});
  // a: unchanged; b: renamed remotely; c: deleted locally; d: both renamed differently;
  // e: both deleted; f: new locally; g: new remotely; h: new on both sides, alike.
  const CloudSnapshot local = snapshot({conn("a", "A"), conn("b", "B"), conn("d", "D-local"), conn("f", "F"), conn("h", "H")},
                                       {project("p", "P-local")});
  const CloudSnapshot remote = snapshot({conn("h", "H"), conn("g", "G"), conn("d", "D-remote"), conn("c", "C"),
                                         conn("b", "B2"), conn("a", "A")},
                                        {project("p", "P-remote")});
  struct Case {
    std::string resolution;
    std::string merged;
  } cases[] = {
      {"", "a=A b=B2 d=D-local f=F g=G h=H p=P-local "},
      {"local", "a=A b=B2 d=D-local f=F g=G h=H p=P-local "},
      {"remote", "a=A b=B2 d=D-remote f=F g=G h=H p=P-remote "},
  };
  for (const auto& c : cases) {
    CloudMergeResult m = mergeCloudSnapshots(base, c.resolution, local, remote);
    EXPECT_EQ(names(m.merged), c.merged) << c.resolution;
    ASSERT_EQ(m.conflicts.size(), 2u) << c.resolution;
    EXPECT_EQ(m.conflicts[0], (CloudConflict{"connection", "d", "D-local"}));
    EXPECT_EQ(m.conflicts[1], (CloudConflict{"project", "p", "P-local"}));
    EXPECT_EQ(m.merged.projects[0].revision, 1) << "merged projects are in cloud form";
  }
  // Deleted locally and changed remotely: a conflict named after the remote; "local" deletes it.
  CloudMergeResult gone = mergeCloudSnapshots(snapshot({conn("x", "X")}), "local", snapshot({}),
                                              snapshot({conn("x", "")}));
  ASSERT_EQ(gone.conflicts.size(), 1u);
  EXPECT_EQ(gone.conflicts[0], (CloudConflict{"connection", "x", "x"})) << "an empty name becomes the id";
  EXPECT_EQ(names(gone.merged), "");
  // No base: local entities win over absence, remote ones arrive.
  CloudMergeResult first = mergeCloudSnapshots(snapshot({}), "", snapshot({conn("l", "L")}), snapshot({conn("r", "R")}));
  EXPECT_TRUE(first.conflicts.empty());
  EXPECT_EQ(names(first.merged), "l=L r=R ");
}

TEST(CloudSnapshotRules, TheFirstBrokenRuleDecides) {
  auto fails = [](CloudSnapshot s) {
    Err err = validateCloudSnapshot(s);
    return err ? err->toRPC().code + " " + err->text() : std::string();
  };
  const std::string bad = "CLOUD_INVALID_DATA ";
  CloudSnapshot ok = snapshot({conn("c1", "db")}, {project("p1", "P")});
  EXPECT_EQ(fails(ok), "");
  CloudSnapshot noList = ok;
  noList.hasProjects = false;
  CloudSnapshot twice = snapshot({conn("c1", "a"), conn("c1", "b")});
  CloudSnapshot longHost = snapshot({conn("c1", "a")});
  longHost.connections[0].host = std::string(254, 'h');
  CloudSnapshot badStamp = snapshot({}, {project("p1", "P")});
  badStamp.projects[0].updatedAt = "yesterday";
  CloudSnapshot secretPath = snapshot({}, {project("p1", "P")});
  ProjectNode server;
  server.id = "n1";
  server.kind = "server";
  server.connectionId = "c1";
  secretPath.projects[0].nodes = {server};
  secretPath.projects[0].workspace = ProjectWorkspace{{"c1"}, "c1", "", "", {{"c1", "/home/ops/.ssh/id_rsa"}}};
  CloudSnapshot pem = snapshot({}, {project("p1", "P")});
  pem.projects[0].description = "-----BEGIN RSA PRIVATE KEY-----";
  CloudSnapshot revision = snapshot({}, {project("p1", "P")});
  revision.projects[0].revision = int64_t{1} << 53;
  std::vector<Connection> many;
  for (int i = 0; i < 1001; ++i) many.push_back(conn("c" + std::to_string(i), "n"));
  EXPECT_EQ(fails(noList), bad + "Cloud snapshot has invalid collection limits");
  EXPECT_EQ(fails(snapshot(many)), bad + "Cloud snapshot has invalid collection limits");
  EXPECT_EQ(fails(twice), bad + "Cloud snapshot contains an invalid connection");
  EXPECT_EQ(fails(longHost), bad + "Cloud snapshot contains an invalid connection");
  EXPECT_EQ(fails(revision), bad + "Cloud snapshot contains an invalid project");
  EXPECT_EQ(fails(badStamp), bad + "Cloud project timestamp is invalid");
  EXPECT_EQ(fails(secretPath), bad + "Cloud snapshot contains a private workspace path");
  EXPECT_EQ(fails(pem), bad + "Remove private key material from project text before synchronizing");
}

TEST(CloudWorkspaceReply, DeclaredKeysOnlyAtEveryDepthAndListsMustBePresent) {
  struct Case {
    std::string body;
    bool decodes;
    bool complete;
  } cases[] = {
      {R"({"revision":3,"updatedAt":"x","snapshot":{"connections":[],"projects":[]}})", true, true},
      {R"({"revision":3,"snapshot":{"connections":null,"projects":[]}})", true, false},
      {R"({"revision":3})", true, false},
      {R"({"revision":3,"snapshot":{"connections":[],"projects":[{"id":"p","nodes":[{"id":"n","extra":1}]}]}})", false, false},
      {R"({"revision":3,"snapshot":{"connections":[{"id":"c","keyPath":"/k"}],"projects":[]}})", false, false},
      {R"({"revision":3,"snapshot":{"connections":[],"projects":[]},"more":0})", false, false},
      {R"({"revision":3,"revision":4,"snapshot":{"connections":[],"projects":[]}})", false, false},
  };
  for (const auto& c : cases) {
    CloudWorkspace w;
    EXPECT_EQ(decodeStrict(c.body, strictCloudWorkspace(&w)), c.decodes) << c.body;
    if (c.decodes) {
      EXPECT_EQ(w.snapshot.hasConnections && w.snapshot.hasProjects, c.complete) << c.body;
    }
  }
  CloudWorkspace w;
  ASSERT_TRUE(decodeStrict(
      R"({"revision":2,"snapshot":{"connections":[{"id":"c","name":"n","host":"h","port":2222,"user":"u","group":"g"}],)"
      R"("projects":[{"id":"p","name":"P","revision":1,"nodes":[{"id":"n","kind":"server","connectionId":"c","x":1.5,)"
      R"("y":2,"checks":[{"id":"k","kind":"service","target":"nginx"}]}],"groups":null,"workspace":{"connectionIds":["c"],)"
      R"("files":[{"connectionId":"c","path":"/etc/x"}]},"runbooks":[{"id":"r","name":"r","command":"ls","connectionIds":[],)"
      R"("parameters":[{"name":"a","defaultValue":"b"}]}]}]}})",
      strictCloudWorkspace(&w)));
  EXPECT_EQ(w.revision, 2);
  ASSERT_EQ(w.snapshot.projects.size(), 1u);
  const Project& p = w.snapshot.projects[0];
  EXPECT_EQ(p.nodes[0].x, 1.5);
  EXPECT_EQ(p.nodes[0].checks[0].target, "nginx");
  EXPECT_FALSE(p.groups.has_value());
  EXPECT_EQ(p.workspace->files[0].path, "/etc/x");
  EXPECT_EQ(p.runbooks->at(0).parameters[0].defaultValue, "b");
  EXPECT_EQ(w.snapshot.connections[0].port, 2222);
}

// A snapshot byte for byte the known text (the saved base) is not decoded; anything else is read
// strictly as always, and the rest of the document is checked either way.
TEST(CloudWorkspaceReply, AKnownSnapshotTextIsRecognisedWithoutDecoding) {
  const std::string known = R"({"connections":[{"id":"c","name":"c","host":"h","port":22,"user":"u","group":""}],"projects":[]})";
  struct Case {
    std::string body;
    bool decodes;
    bool isKnown;
    size_t connections;  // decoded
  } cases[] = {
      {R"({"revision":4,"snapshot":)" + known + "}", true, true, 0},
      {R"({"revision":4,"snapshot": )" + known + " }", true, true, 0},
      {R"({"revision":4,"snapshot":{"connections":[],"projects":[]}})", true, false, 0},
      {R"({"revision":4,"snapshot":{"projects":[],"connections":[{"id":"c","name":"c","host":"h","port":22,"user":"u","group":""}]}})", true, false, 1},
      {R"({"revision":4,"snapshot":null})", true, false, 0},
      {R"({"revision":4,"snapshot":)" + known + R"(,"more":0})", false, true, 0},
      {R"({"revision":4,"snapshot":{"connections":[{"id":"c","keyPath":"/k"}],"projects":[]}})", false, false, 0},
  };
  for (const auto& c : cases) {
    CloudWorkspace w;
    bool isKnown = !c.isKnown;
    EXPECT_EQ(decodeStrict(c.body, strictCloudWorkspace(&w, known, &isKnown)), c.decodes) << c.body;
    if (!c.decodes) continue;
    EXPECT_EQ(isKnown, c.isKnown) << c.body;
    EXPECT_EQ(w.revision, 4) << c.body;
    EXPECT_EQ(w.snapshot.connections.size(), c.connections) << c.body;
    EXPECT_EQ(w.snapshot.hasConnections && w.snapshot.hasProjects, c.body.find("null") == std::string::npos) << c.body;
  }
}

namespace {

class JournalDir : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return tmp / name; }
  void put(const char* name, const std::string& text) { kvtest::writeFile(path(name), text); }
  std::string get(const char* name) const { return kvtest::readFile(path(name)); }
  bool has(const char* name) const { return fs::exists(path(name)); }
  // A writer that fails its n-th call and every call from `from` on (0: never).
  CloudFileWriter failing(int nth, int from = 0) {
    return [this, nth, from](const std::string& p, std::string_view bytes) -> Err {
      ++calls;
      if (calls == nth || (from && calls >= from)) return Error::plain("disk full");
      return atomicJSONBytes(p, bytes);
    };
  }
  kvtest::TempDir tmp;
  int calls = 0;
};

}  // namespace

TEST_F(JournalDir, ACommitWritesAllThreeOrPutsTheOldOnesBack) {
  const std::array<std::string, 3> next = {R"({"connections":[],"keys":[]})", "[]", R"({"revision":1,"autoSync":false})"};
  put("catalog.json", "{\n  \"connections\": [],\n  \"keys\": []\n}");
  put("cloud-private.json", R"({"revision":0,"autoSync":false})");
  const std::string catalog = get("catalog.json");
  bool restoreFailed = true;

  // The third write fails: the first two files come back, projects.json (absent before) goes.
  Err err = commitCloudFiles(tmp.path(), next, failing(3), restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "Cloud import was not committed; local data was preserved");
  EXPECT_FALSE(restoreFailed);
  EXPECT_EQ(get("catalog.json"), catalog);
  EXPECT_FALSE(has("projects.json"));
  EXPECT_EQ(get("cloud-private.json"), R"({"revision":0,"autoSync":false})");
  EXPECT_FALSE(has(kCloudRollbackFile));

  // The restore fails as well: the journal stays, and the next start restores from it.
  calls = 0;
  err = commitCloudFiles(tmp.path(), next, failing(0, 3), restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(restoreFailed);
  EXPECT_TRUE(has(kCloudRollbackFile));
  EXPECT_EQ(get("catalog.json"), next[0]);
  EXPECT_EQ(recoverCloudTransactionIn(tmp.path()), std::nullopt);
  EXPECT_EQ(get("catalog.json"), catalog);
  EXPECT_FALSE(has("projects.json"));
  EXPECT_FALSE(has(kCloudRollbackFile));

  calls = 0;
  EXPECT_EQ(commitCloudFiles(tmp.path(), next, failing(0), restoreFailed), std::nullopt);
  EXPECT_EQ(get("cloud-private.json"), next[2]);
  EXPECT_EQ(get("projects.json"), "[]");
  EXPECT_FALSE(has(kCloudRollbackFile));
}

// A cloud-private.json that is no longer JSON is backed up as the state in memory gives it: the
// commit, of all three files or of the state alone, writes it whole, and a failed one puts the
// state in memory back, not the damaged bytes.
TEST_F(JournalDir, ADamagedCloudStateIsBackedUpAsTheStateInMemory) {
  const std::string inMemory = R"({"revision":4,"autoSync":false})";
  const CloudStateText stateNow = [&] { return std::optional<std::string>(inMemory); };
  const std::array<std::string, 3> next = {"{}", "[]", R"({"revision":5,"autoSync":false})"};
  bool restoreFailed = true;
  struct Case {
    const char* name;
    std::function<Err(const CloudFileWriter&)> commit;
    int lastWrite;  // the writer's call that writes cloud-private.json
  } cases[] = {
      {"all three files", [&](const CloudFileWriter& w) { return commitCloudFiles(tmp.path(), next, w, restoreFailed, stateNow); }, 3},
      {"the state alone", [&](const CloudFileWriter& w) { return commitCloudStateFile(tmp.path(), next[2], w, restoreFailed, stateNow); }, 1},
  };
  for (const auto& c : cases) {
    for (const char* name : kCloudCommittedFiles) fs::remove(path(name));
    put("cloud-private.json", "{\"token\":");
    calls = 0;
    ASSERT_TRUE(c.commit(failing(c.lastWrite))) << c.name;
    EXPECT_FALSE(restoreFailed) << c.name;
    EXPECT_EQ(get("cloud-private.json"), inMemory) << c.name;
    EXPECT_FALSE(has(kCloudRollbackFile)) << c.name;

    put("cloud-private.json", "{\"token\":");
    calls = 0;
    EXPECT_EQ(c.commit(failing(0)), std::nullopt) << c.name;
    EXPECT_EQ(get("cloud-private.json"), next[2]) << c.name;
  }
}

TEST_F(JournalDir, CurrentFilesThatCannotBeBackedUpStopTheCommitBeforeAnyWrite) {
  const std::array<std::string, 3> next = {"{}", "[]", "{}"};
  bool restoreFailed = false;
  struct Case {
    const char* file;
    std::string content;
    std::string error;
  } cases[] = {
      {"catalog.json", "{not json", "Saved data is invalid; cloud import was cancelled"},
      {"projects.json", "", "Saved data is invalid; cloud import was cancelled"},
      {"cloud-private.json", "{} {}", "Saved data is invalid; cloud import was cancelled"},
  };
  for (const auto& c : cases) {
    for (const char* name : kCloudCommittedFiles) fs::remove(path(name));
    put(c.file, c.content);
    Err err = commitCloudFiles(tmp.path(), next, failing(0), restoreFailed);
    ASSERT_TRUE(err) << c.file;
    EXPECT_EQ(err->text(), c.error) << c.file;
    EXPECT_FALSE(has(kCloudRollbackFile)) << c.file;
    EXPECT_EQ(get(c.file), c.content) << c.file;
  }
  // A zero-byte catalogue loads as an empty one: it is backed up as absent, not refused.
  for (const char* name : kCloudCommittedFiles) fs::remove(path(name));
  put("catalog.json", "");
  calls = 0;
  EXPECT_TRUE(commitCloudFiles(tmp.path(), next, failing(2), restoreFailed));
  EXPECT_FALSE(has("catalog.json"));
  EXPECT_FALSE(has(kCloudRollbackFile));
}

// Only files whose bytes change are written, and the journal only when two or more change: one
// file's atomic write is all-or-nothing by itself.
TEST_F(JournalDir, UnchangedFilesAreNotWrittenAndOneChangedFileNeedsNoJournal) {
  const std::string catalog = R"({"connections":[],"keys":[]})", projects = "[]", old = R"({"revision":1})";
  struct Case {
    const char* name;
    std::array<std::string, 3> next;
    std::vector<std::string> written;  // in order
    bool journal;                      // present while the files are written
  } cases[] = {
      {"nothing changes", {catalog, projects, old}, {}, false},
      {"the cloud state alone", {catalog, projects, R"({"revision":2})"}, {"cloud-private.json"}, false},
      {"the projects alone", {catalog, "[{}]", old}, {"projects.json"}, false},
      {"catalogue and cloud state", {"{}", projects, R"({"revision":2})"}, {"catalog.json", "cloud-private.json"}, true},
  };
  for (const auto& c : cases) {
    put("catalog.json", catalog);
    put("projects.json", projects);
    put("cloud-private.json", old);
    std::vector<std::string> written;
    bool journal = false;
    CloudFileWriter record = [&](const std::string& p, std::string_view bytes) -> Err {
      written.push_back(fs::path(p).filename());
      journal = journal || has(kCloudRollbackFile);
      return atomicJSONBytes(p, bytes);
    };
    bool restoreFailed = true;
    EXPECT_EQ(commitCloudFiles(tmp.path(), c.next, record, restoreFailed), std::nullopt) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(journal, c.journal) << c.name;
    EXPECT_FALSE(has(kCloudRollbackFile)) << c.name;
    for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i)
      EXPECT_EQ(get(kCloudCommittedFiles[i]), c.next[i]) << c.name << " " << kCloudCommittedFiles[i];
  }

  // The one changed file's write fails: it is put back, nothing else is touched, no journal.
  const std::array<std::string, 3> next = {catalog, projects, R"({"revision":3})"};
  put("catalog.json", catalog);
  put("cloud-private.json", old);
  bool restoreFailed = true;
  Err err = commitCloudFiles(tmp.path(), next, failing(1), restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "Cloud import was not committed; local data was preserved");
  EXPECT_FALSE(restoreFailed);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(get("cloud-private.json"), old);
  EXPECT_FALSE(has(kCloudRollbackFile));
  // Its putting back fails too: reported as a failed restore, so saves stop until a restart.
  calls = 0;
  err = commitCloudFiles(tmp.path(), next, failing(0, 1), restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(restoreFailed);
  EXPECT_FALSE(has(kCloudRollbackFile));
  // A file that did not exist goes again, also when its write landed before it failed.
  fs::remove(path("projects.json"));
  CloudFileWriter landedThenFailed = [](const std::string& p, std::string_view bytes) -> Err {
    if (auto err = atomicJSONBytes(p, bytes)) return err;
    return Error::plain("fsync failed");
  };
  err = commitCloudFiles(tmp.path(), {catalog, projects, old}, landedThenFailed, restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_FALSE(restoreFailed);
  EXPECT_EQ(get("cloud-private.json"), old);
  EXPECT_FALSE(has("projects.json"));
}

// A commit of the cloud state alone neither reads nor writes the catalogue and the projects; its
// one file is written without a journal and put back when the write fails.
TEST_F(JournalDir, ACloudStateCommitLeavesTheOtherFilesUnreadAndUnwritten) {
  const std::string old = R"({"revision":1})";
  put("catalog.json", "{not json");  // would stop the commit if it were read as a changed file
  put("cloud-private.json", old);
  std::vector<std::string> written;
  bool journal = false;
  CloudFileWriter record = [&](const std::string& p, std::string_view bytes) -> Err {
    written.push_back(fs::path(p).filename());
    journal = journal || has(kCloudRollbackFile);
    return atomicJSONBytes(p, bytes);
  };
  bool restoreFailed = true;
  EXPECT_EQ(commitCloudStateFile(tmp.path(), R"({"revision":2})", record, restoreFailed), std::nullopt);
  EXPECT_FALSE(restoreFailed);
  EXPECT_EQ(written, std::vector<std::string>{"cloud-private.json"});
  EXPECT_FALSE(journal);
  EXPECT_EQ(get("catalog.json"), "{not json");
  EXPECT_FALSE(has("projects.json"));
  EXPECT_EQ(get("cloud-private.json"), R"({"revision":2})");

  // The same bytes again: nothing is written.
  written.clear();
  EXPECT_EQ(commitCloudStateFile(tmp.path(), R"({"revision":2})", record, restoreFailed), std::nullopt);
  EXPECT_TRUE(written.empty());

  // The write lands and reports a failure: the old state comes back; when that fails too, the
  // caller is told so.
  put("cloud-private.json", old);
  CloudFileWriter landedThenFailed = [&](const std::string& p, std::string_view bytes) -> Err {
    if (atomicJSONBytes(p, bytes)) return Error::plain("write failed");
    return bytes == old ? Err() : Err(Error::plain("fsync failed"));
  };
  Err err = commitCloudStateFile(tmp.path(), R"({"revision":3})", landedThenFailed, restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "Cloud import was not committed; local data was preserved");
  EXPECT_FALSE(restoreFailed);
  EXPECT_EQ(get("cloud-private.json"), old);
  err = commitCloudStateFile(tmp.path(), R"({"revision":3})", failing(0, 1), restoreFailed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(restoreFailed);
  EXPECT_EQ(get("cloud-private.json"), old);
  EXPECT_FALSE(has(kCloudRollbackFile));
  EXPECT_EQ(get("catalog.json"), "{not json");
}

TEST(CloudRollbackJournal, EncodingSplicesTheFilesAndDecodingRefusesWhatItCannotTrust) {
  CloudRollback j;
  j.files[0] = {true, "{\n  \"connections\": []\n}"};
  j.files[2] = {true, R"({"revision":0})"};
  const std::string text = encodeCloudRollback(j);
  EXPECT_EQ(text, "{\"version\":1,\"files\":{\"catalog.json\":{\"exists\":true,\"data\":{\n  \"connections\": []\n}},"
                  "\"projects.json\":{\"exists\":false},\"cloud-private.json\":{\"exists\":true,\"data\":{\"revision\":0}}}}");
  auto back = decodeCloudRollback(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files[0].data, j.files[0].data) << "the bytes as they stood";
  EXPECT_FALSE(back->files[1].exists);
  EXPECT_EQ(back->files[2].data, j.files[2].data);

  const std::string rest = R"("projects.json":{"exists":false},"cloud-private.json":{"exists":false})";
  for (const std::string& bad : {
           std::string(R"({"version":2,"files":{"catalog.json":{"exists":false},)") + rest + "}}",
           std::string(R"({"version":1,"files":{"projects.json":{"exists":false}}})"),
           std::string(R"({"version":1,"files":{"catalog.json":{"exists":true},)") + rest + "}}",
           std::string(R"({"version":1,"files":{"catalog.json":{"exists":false},"other.json":{},)") + rest + "}}",
           std::string(R"({"version":1})"),
           std::string("{"),
       })
    EXPECT_FALSE(decodeCloudRollback(bad)) << bad;
  EXPECT_TRUE(decodeCloudRollback(std::string(R"({"version":1,"note":"x","files":{"catalog.json":{"exists":false},)") +
                                  rest + "}}"))
      << "unknown keys are ignored";
}
