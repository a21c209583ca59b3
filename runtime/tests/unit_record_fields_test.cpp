// The field lists of the catalogue and project records, seen from the outside: a record keeps
// every field through its local file and the cloud snapshot read back strictly, fields that stay
// local never reach the snapshot, and each field's cloud limit holds at its bound.
#include "base/json.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_reply.hpp"
#include "src/cloud_snapshot.hpp"
#include "src/cloud_workspace_reply.hpp"
#include "src/project_store.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

using namespace kv;

namespace {

// The angle brackets in the name put characters through each encoding that some JSON writers
// escape. The caller picks `keyPath`, the one field that must stay local.
Connection connection(const std::string& id, const std::string& keyPath) {
  return Connection{id, "db <" + id + ">", id + ".example", 2222, "ops", "", keyPath};
}

// One fractional and one whole coordinate, so both number forms make the round trip.
ProjectNode server(const std::string& id, const std::string& connectionId) {
  ProjectNode n;
  n.id = id;
  n.kind = "server";
  n.connectionId = connectionId;
  n.title = "Web";
  n.x = 10.5;
  n.y = 20;
  return n;
}

// Every kind of field: texts omitted when empty (set and unset), numbers, a boolean, lists of
// texts and of records, optionals present and absent, the revision that has a cloud limit.
Project richProject() {
  Project p;
  p.id = "project_rich";
  p.name = "Shop \u00fc";
  p.description = "line\nline";
  p.revision = 4;
  p.updatedAt = "2026-03-01T10:00:00Z";
  ProjectNode web = server("n1", "c1");
  // References inside the project must agree, since the snapshot made from it has to pass
  // validation: g1 is a group below, the edges join existing nodes, and the workspace and runbook
  // name only c1 and c2.
  web.groupId = "g1";
  web.role = "db";
  web.checks = {{"k1", "service", "nginx"}, {"k2", "https", "https://c1.example/"}};
  ProjectNode note;
  note.id = "n2";
  note.kind = "note";
  note.notes = "remember";
  note.x = 1;
  note.y = 2.25;
  p.nodes = {web, server("n3", "c2"), note};
  p.edges = {{"e1", "n1", "n3", "ssh"}, {"e2", "n3", "n2", ""}};
  // The second group reverses the first: its colour is empty and its flag is false.
  p.groups = std::vector<ProjectGroup>{{"g1", "Front", "#00ff00", 0, 0, 300, 200, true},
                                       {"g2", "Back", "", 400, 0, 240, 120, false}};
  p.workspace = ProjectWorkspace{{"c1", "c2"}, "c1", "files", "/etc/hosts", {{"c1", "/etc/app.conf"}}};
  // The placeholder in the command is declared in the parameter list; the second runbook leaves
  // its description and both lists empty.
  ProjectRunbook deploy{"r1", "Deploy", "ships it", "deploy {{target}}", {"c1"}, {{"target", "prod"}}};
  ProjectRunbook plain{"r2", "Uptime", "", "uptime", {}, {}};
  p.runbooks = std::vector<ProjectRunbook>{deploy, plain};
  return p;
}

Project bareProject() {
  Project p;
  p.id = "project_bare";
  p.name = "Bare";
  p.revision = 1;
  return p;  // groups, workspace and runbooks absent
}

// The fallback is not JSON, so a failed encoding shows up in the test output as itself and no
// missing value is read.
std::string compact(const Project& p) { return canonicalJSON(p).value_or("(not encoded)"); }

std::string compact(const Connection& c) { return canonicalJSON(c).value_or("(not encoded)"); }

// The snapshot as the service would send it back, read strictly; its canonical JSON, or why not.
std::string strictlyReadBack(const std::string& snapshotText, CloudSnapshot& out) {
  // The snapshot text is joined into the reply unparsed, so the strict reader sees exactly the
  // bytes it was given. The revision and time are fillers. On refusal `out` is left as it was.
  CloudWorkspace w;
  if (!decodeStrict(R"({"revision":9,"updatedAt":"x","snapshot":)" + snapshotText + "}", strictCloudWorkspace(&w)))
    return "(refused)";
  out = w.snapshot;
  return canonicalJSON(out).value_or("(not encoded)");
}

}  // namespace

TEST(RecordFields, EveryFieldSurvivesTheLocalFilesAndTheCloudSnapshot) {
  // "rich" fills the fields and "bare" leaves out what it can. Between them they also cover a
  // connection with a key path, one without, and one with a group.
  struct Case {
    std::string name;
    std::vector<Connection> connections;
    std::vector<Project> projects;
  } cases[] = {
      {"rich", {connection("c1", "/home/ops/.ssh/id_ed25519"), connection("c2", "")}, {richProject()}},
      {"bare", {Connection{"c0", "n", "h", 1, "u", "grp", ""}}, {bareProject()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    CatalogState catalog, loaded;
    for (const auto& conn : c.connections) catalog.connections[conn.id] = conn;
    // Writing and loading return an error, so false is success; loading goes into a separate
    // state, which starts empty.
    ASSERT_FALSE(writeCatalog(catalog, dir.path()));
    ASSERT_FALSE(loadCatalog(loaded, dir.path()));
    EXPECT_EQ(loaded.connections, catalog.connections) << "key paths included";

    std::vector<ProjectJournalRecord> records;
    // The records point into `c.projects`, which must stay in place until they are encoded.
    for (const auto& p : c.projects) records.push_back({&p, {}});
    auto text = encodeStoredProjects(records);
    ASSERT_TRUE(text);
    auto stored = decodeStoredProjects(*text);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), c.projects.size());
    for (size_t i = 0; i < c.projects.size(); ++i) {
      EXPECT_EQ(compact((*stored)[i].project), compact(c.projects[i]));
      // Presence is checked by itself, because an absent list and an empty one mean different
      // things.
      EXPECT_EQ((*stored)[i].project.groups.has_value(), c.projects[i].groups.has_value());
      EXPECT_EQ((*stored)[i].project.runbooks.has_value(), c.projects[i].runbooks.has_value());
    }

    // From here the same data takes the cloud route: normalized, validated, encoded, then read
    // back strictly.
    const CloudSnapshot form = normalizeCloudSnapshot(c.connections, c.projects);
    EXPECT_FALSE(validateCloudSnapshot(form));
    const std::string sent = canonicalJSON(form).value_or("");
    CloudSnapshot back;
    // Byte equality means that the strict reader accepted each key and that encoding again lost
    // and added nothing.
    EXPECT_EQ(strictlyReadBack(sent, back), sent);
    EXPECT_TRUE(isNormalCloudSnapshot(back));
    // The expected value is `cloudConnection`'s form and not the original, because the first
    // connection has a key path that the snapshot leaves out.
    for (size_t i = 0; i < c.connections.size(); ++i)
      EXPECT_EQ(back.connections[i], cloudConnection(c.connections[i]));
  }
}

// Whatever the list does not mark for the cloud: filled in, it is in the local file and the local
// digest, and nowhere in what goes to the service; a snapshot that carries it is refused.
TEST(RecordFields, LocalFieldsNeverReachTheCloudSnapshot) {
  Connection c = connection("c1", "");
  std::vector<std::string> localKeys, cloudKeys;
  // Walks the field list itself, so a field added later is sorted by its own `cloud` mark without
  // a change here.
  forEachField<Connection>([&](const auto& f) {
    if (!f.rule.cloud) localKeys.push_back(f.key);
    else cloudKeys.push_back(f.key);
    // `if constexpr` is needed because the loop body is compiled for each field type, and a text
    // cannot be assigned to the numeric port. The value carries the key, so `keyPath` becomes
    // "/private/keyPath" and can be searched for.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Value, std::string>)
      if (!f.rule.cloud) c.*f.member = std::string("/private/") + f.key;
  });
  // Pins the list: marking another field as local, or this one for the cloud, stops the test here.
  ASSERT_EQ(localKeys, std::vector<std::string>{"keyPath"});

  const std::string local = compact(c);
  // A full project goes along, so the searches below cover project keys as well.
  const std::string sent = canonicalJSON(normalizeCloudSnapshot({c}, {richProject()})).value_or("");
  const std::string digest = localCloudDigest({{c.id, c}}, std::vector<Project>{});
  for (const auto& key : localKeys) {
    EXPECT_NE(local.find("\"" + key + "\":\"/private/" + key + "\""), std::string::npos) << key;
    EXPECT_EQ(sent.find("\"" + key + "\""), std::string::npos) << key;
    // Searches for the value too, in case it travelled under another key.
    EXPECT_EQ(sent.find("/private/"), std::string::npos) << key;
  }
  // The group of `c` is empty, yet its key must be present: the snapshot does not drop empty
  // connection fields.
  for (const auto& key : cloudKeys) EXPECT_NE(sent.find("\"" + key + "\""), std::string::npos) << key;
  // The two connections differ only in the key path, so equal digests would mean a change to it
  // goes unnoticed.
  EXPECT_NE(localCloudDigest({{c.id, cloudConnection(c)}}, std::vector<Project>{}), digest) << "the local digest sees local fields";

  // Built by hand to skip normalization, which would have removed the key path. Both the check and
  // the strict reader must catch it.
  CloudSnapshot carrying;
  carrying.connections = {c};
  EXPECT_FALSE(isNormalCloudSnapshot(carrying));
  CloudSnapshot back;
  EXPECT_EQ(strictlyReadBack(canonicalJSON(carrying).value_or(""), back), "(refused)");
  // The same connection passes once normalized, so the key path was the cause of the refusals.
  EXPECT_TRUE(isNormalCloudSnapshot(normalizeCloudSnapshot({c}, {})));
}

TEST(RecordFields, CloudLimitsHoldAtTheirBounds) {
  const std::string invalidConnection = "Cloud snapshot contains an invalid connection";
  const std::string invalidProject = "Cloud snapshot contains an invalid project";
  // An empty `error` means accepted. Most limits come in pairs, the last good value and the first
  // bad one: host 253 and 254 bytes, port 65535 and 65536. The highest revision is 2^53-1, up to
  // which a double holds every whole number exactly. \x7f is the DEL control character.
  struct Case {
    std::string name;
    std::function<void(Connection&, Project&)> change;
    std::string error;
  } cases[] = {
      {"as made", [](Connection&, Project&) {}, ""},
      {"id not an identifier", [](Connection& c, Project&) { c.id = "c 1 "; }, invalidConnection},
      {"name of 100 bytes", [](Connection& c, Project&) { c.name = std::string(100, 'n'); }, ""},
      {"name of 101 bytes", [](Connection& c, Project&) { c.name = std::string(101, 'n'); }, invalidConnection},
      {"blank name", [](Connection& c, Project&) { c.name = " "; }, invalidConnection},
      {"host of 253 bytes", [](Connection& c, Project&) { c.host = std::string(253, 'h'); }, ""},
      {"host of 254 bytes", [](Connection& c, Project&) { c.host = std::string(254, 'h'); }, invalidConnection},
      {"port 1", [](Connection& c, Project&) { c.port = 1; }, ""},
      {"port 0", [](Connection& c, Project&) { c.port = 0; }, invalidConnection},
      {"port 65535", [](Connection& c, Project&) { c.port = 65535; }, ""},
      {"port 65536", [](Connection& c, Project&) { c.port = 65536; }, invalidConnection},
      {"user of 128 bytes", [](Connection& c, Project&) { c.user = std::string(128, 'u'); }, ""},
      {"user of 129 bytes", [](Connection& c, Project&) { c.user = std::string(129, 'u'); }, invalidConnection},
      {"empty group", [](Connection& c, Project&) { c.group = ""; }, ""},
      {"group of 100 bytes", [](Connection& c, Project&) { c.group = std::string(100, 'g'); }, ""},
      {"group of 101 bytes", [](Connection& c, Project&) { c.group = std::string(101, 'g'); }, invalidConnection},
      {"group with a control", [](Connection& c, Project&) { c.group = "a\x7f"; }, invalidConnection},
      {"revision 0", [](Connection&, Project& p) { p.revision = 0; }, ""},
      {"revision 2^53-1", [](Connection&, Project& p) { p.revision = kMaxProjectRevision; }, ""},
      {"revision 2^53", [](Connection&, Project& p) { p.revision = kMaxProjectRevision + 1; }, invalidProject},
      {"revision -1", [](Connection&, Project& p) { p.revision = -1; }, invalidProject},
  };
  for (const auto& c : cases) {
    CloudSnapshot s;
    // Valid before the change and free of a key path, so a refusal can only come from the edited
    // field.
    s.connections = {Connection{"c1", "db", "db.example", 22, "ops", "Work", ""}};
    s.projects = {bareProject()};
    c.change(s.connections[0], s.projects[0]);
    // Validated without normalizing first, so the edited value reaches the check unchanged.
    Err err = validateCloudSnapshot(s);
    EXPECT_EQ(err ? err->text() : "", c.error) << c.name;
  }
}
