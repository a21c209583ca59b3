// Journal bounds, the global budget, the time stamps they compare, and events recorded for servers.
#include "base/json.hpp"
#include "src/project_journal.hpp"
#include "src/project_store.hpp"
#include "src/project_time.hpp"
#include "src/server.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kv;

namespace {

// The ID is fixed, so a test with two projects must give the second its own `id`. The note is
// added only when `noteBytes` is not zero; its ASCII text takes one byte per character in JSON,
// which makes it a predictable weight for the size tests.
Project version(int64_t revision, const std::string& updatedAt, size_t noteBytes = 0) {
  Project p;
  p.id = "project_0123456789abcdef01234567";
  p.name = "p";
  p.revision = revision;
  p.updatedAt = updatedAt;
  if (noteBytes) {
    ProjectNode n;
    n.id = "n";
    n.kind = "note";
    n.notes = std::string(noteBytes, 'x');
    p.nodes.push_back(n);
  }
  return p;
}

// Entries share one ID and revision 1; the tests tell them apart by time, count and owning
// journal.
ProjectActivity entry(const std::string& at, size_t detailBytes = 10) {
  return ProjectActivity{"a", at, "human", "comment", std::string(detailBytes, 'd'), 1, ""};
}

// Names the surviving snapshots by revision in stored order, so one comparison shows what was
// dropped and that the rest kept their order.
std::vector<int64_t> revisions(const ProjectJournal& j) {
  std::vector<int64_t> out;
  for (const auto& s : j.snapshots) out.push_back(s.project.revision);
  return out;
}

}  // namespace

TEST(ProjectTime, NanosecondStampsAndTheirParser) {
  using namespace std::chrono;
  const NanoTime base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(formatNanoTimestamp(base), "2026-01-02T03:04:05Z");
  // The fraction loses its trailing zeros: 120 ns is .000000120 and prints as .00000012.
  EXPECT_EQ(formatNanoTimestamp(base + milliseconds{500}), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(formatNanoTimestamp(base + nanoseconds{120}), "2026-01-02T03:04:05.00000012Z");
  // An empty `time` means the text must be refused. 05:04:05+02:00 is the same instant as
  // 03:04:05Z. Refused are a missing offset, 30 February, a point without digits, a tenth fraction
  // digit and a space in place of T.
  struct Case { std::string text; std::optional<NanoTime> time; } cases[] = {
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02T03:04:05.5Z", base + milliseconds{500}},
      {"2026-01-02T03:04:05.000000001Z", base + nanoseconds{1}},
      {"2026-01-02T05:04:05+02:00", base},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05.0000000001Z", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    EXPECT_EQ(t.ok(), c.time.has_value()) << c.text;
    if (t && c.time) {
      EXPECT_EQ(*t, *c.time) << c.text;
    }
  }
  EXPECT_EQ(parseRFC3339("soon").error().text(), "parsing time \"soon\": expected a date YYYY-MM-DD");
}

TEST(ProjectJournal, SizeMatchesTheEncodingAndBoundsKeepTheNewest) {
  ProjectJournal j;
  // Two bytes are `{}`: unset parts write no keys.
  EXPECT_EQ(journalBytes(j), 2u);
  j.lastActor = "mcp";
  // Both counts exceed their limits of 20 and 100. Dropping the five oldest snapshots leaves
  // revisions 6 to 25.
  for (int i = 1; i <= 25; ++i) j.snapshots.push_back({version(i, "2026-01-02T03:04:05Z"), "human", "saved"});
  for (int i = 0; i < 130; ++i) j.activity.push_back(entry("2026-01-02T03:04:05Z"));
  EXPECT_EQ(journalBytes(j), encodeJSON(toJson(j))->size());
  ProjectJournal bounded = boundProjectJournal(j);
  EXPECT_EQ(revisions(bounded).front(), 6);
  EXPECT_EQ(bounded.snapshots.size(), 20u);
  EXPECT_EQ(bounded.activity.size(), 100u);
  EXPECT_EQ(journalBytes(bounded), encodeJSON(toJson(bounded))->size());

  // Over 4 MiB: oldest snapshots go, activity stays whole.
  ProjectJournal big;
  // Both counts are within their limits here, so only the byte limit acts. The activity takes
  // about 0.4 MiB (100 × 4096 bytes). With four 1 MiB snapshots that is still over 4 MiB; with
  // three it is about 3.4 MiB.
  for (int i = 1; i <= 5; ++i) big.snapshots.push_back({version(i, "2026-01-02T03:04:05Z", 1 << 20), "human", "saved"});
  for (int i = 0; i < 100; ++i) big.activity.push_back(entry("2026-01-02T03:04:05Z", 4096));
  ProjectJournal fitted = boundProjectJournal(big);
  EXPECT_EQ(revisions(fitted), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(fitted.activity.size(), 100u);
  EXPECT_LE(journalBytes(fitted), kMaxJournalBytes);
}

TEST(ProjectJournal, BudgetTakesTheEarliestSavedSnapshotFirstThenActivity) {
  Project a = version(10, "2026-01-02T03:04:09Z"), b = version(10, "2026-01-02T03:04:09Z");
  b.id = "project_ffffffffffffffffffffffff";
  ProjectJournal ja, jb;
  // As text "…:05.5Z" sorts before "…:05Z"; as time it is later.
  ja.snapshots = {{version(1, "2026-01-02T03:04:05.5Z", 1000), "human", "saved"},
                  {version(2, "2026-01-02T03:04:07Z", 1000), "human", "saved"}};
  jb.snapshots = {{version(1, "2026-01-02T03:04:05Z", 1000), "human", "saved"}};
  ja.activity = {entry("2026-01-02T03:04:01Z", 1000)};
  jb.activity = {entry("2026-01-02T03:04:00.5Z", 1000)};
  // Each call starts from the full journals, so the cases do not build on each other. `dropBytes`
  // is the least that must go.
  auto prune = [&](size_t dropBytes) {
    std::vector<ProjectJournalRecord> records = {{&a, ja}, {&b, jb}};
    size_t total = journalBytes(ja) + journalBytes(jb);
    pruneProjectJournalRecords(records, total - dropBytes);
    return records;
  };
  auto r = prune(1);
  EXPECT_EQ(revisions(r[0].journal), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(r[1].journal.snapshots.empty()) << "b's snapshot was saved first";
  // One snapshot, 1000 note bytes and the JSON around them, frees less than 2200 bytes; two free
  // enough. The second to go is a's 05.5, ahead of its 07.
  r = prune(2200);
  EXPECT_EQ(revisions(r[0].journal), (std::vector<int64_t>{2}));
  EXPECT_EQ(r[0].journal.activity.size() + r[1].journal.activity.size(), 2u) << "activity waits for the snapshots";
  // All three snapshots free less than 4000 bytes, so pruning goes on to the activity and stops
  // after one entry.
  r = prune(4000);
  EXPECT_TRUE(r[0].journal.snapshots.empty());
  EXPECT_EQ(r[0].journal.activity.size(), 1u);
  EXPECT_TRUE(r[1].journal.activity.empty()) << "b's entry is the earliest";
}

TEST(ProjectJournal, CurrentAuthorFallsBackToTheSaveEntryThenToHuman) {
  ProjectJournal j;
  EXPECT_EQ(currentAuthor(j, 3), (std::pair<std::string, std::string>{"human", "saved"}));
  // Both entries are for revision 3. The later one is a comment, not a save, so the earlier
  // "restored" entry decides.
  j.activity = {{"a1", "2026-01-02T03:04:05Z", "mcp", "restored", "p", 3, ""},
                {"a2", "2026-01-02T03:04:06Z", "human", "comment", "hi", 3, ""}};
  EXPECT_EQ(currentAuthor(j, 3), (std::pair<std::string, std::string>{"mcp", "restored"}));
  EXPECT_EQ(currentAuthor(j, 4), (std::pair<std::string, std::string>{"human", "saved"}));
  // `lastActor` replaces only the actor; the action still comes from the entry.
  j.lastActor = "human";
  EXPECT_EQ(currentAuthor(j, 3), (std::pair<std::string, std::string>{"human", "restored"}));
}

TEST(ProjectEvents, RecordedDetailIsCutAndOtherActorsAreTheSystem) {
  // Declared before the server, so the directory outlives it.
  kvtest::TempDir tmp;
  auto made = Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Server& s = **made;
  ServerTestAccess::addConnection(s, Connection{"c1", "one", "h", 22, "u", "", ""});
  // There is no ID yet; the reply supplies the one that `feed` asks for.
  auto body = R"({"name":"p","revision":0,"edges":[],"nodes":[{"id":"a","kind":"server","connectionId":"c1","x":1,"y":1}]})";
  auto saved = s.Call("human", "", "project.upsert", body);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const std::string id = (*saved)["id"];
  auto feed = [&] { return *s.Call("human", "", "project.activity", R"({"id":")" + id + "\"}"); };

  // `recordActivity` returns an error, so false means success. The feed still holds just one
  // entry.
  EXPECT_FALSE(ServerTestAccess::recordActivity(s, "elsewhere", "file.saved", "x", "human")) << "no project: success";
  EXPECT_EQ(feed().size(), 1u);
  EXPECT_FALSE(ServerTestAccess::recordActivity(s, "c1", "file.saved", std::string(5000, 'a'), "agent"));
  Json newest = feed()[0];
  EXPECT_EQ(newest["detail"].get<std::string>().size(), 1000u);
  EXPECT_EQ(newest["actor"], "system");
  // A detail of 4096 bytes stays whole, while a longer one is cut to 1000 characters. Each of
  // these letters takes two bytes, so 2000 bytes remain.
  std::string cyrillic;
  for (int i = 0; i < 2100; ++i) cyrillic += "ж";  // 4200 bytes, cut by characters
  EXPECT_FALSE(ServerTestAccess::recordActivity(s, "c1", "file.saved", cyrillic, "mcp"));
  EXPECT_EQ(feed()[0]["detail"].get<std::string>().size(), 2000u);
  EXPECT_FALSE(ServerTestAccess::recordActivity(s, "c1", "file.saved", std::string(4096, 'b'), "human"));
  EXPECT_EQ(feed()[0]["detail"].get<std::string>().size(), 4096u);
  // "saved" and "restored" are the actions `currentAuthor` reads as saves, so an event may not
  // claim them. An empty action and a leading space are refused too.
  for (const char* action : {"saved", "restored", "", " x"}) {
    auto err = ServerTestAccess::recordActivity(s, "c1", action, "d", "human");
    ASSERT_TRUE(err) << action;
    EXPECT_EQ(err->text(), "Invalid project event metadata");
  }

  // Comes last because changes to projects are refused from here on.
  ServerTestAccess::blockCloudStorage(s);
  auto blocked = ServerTestAccess::recordActivity(s, "c1", "file.saved", "x", "human");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->toRPC().code, "CLOUD_STORAGE_ERROR");
  // `body` names no project ID, yet deletion also answers with the storage error.
  for (const char* method : {"project.upsert", "project.delete"})
    EXPECT_EQ(s.Call("human", "", method, body).error().toRPC().code, "CLOUD_STORAGE_ERROR") << method;
  s.Close();
}

// projects.json is written from pieces (each snapshot's text kept once made); the result must be
// exactly the indented encoding of the whole list.
TEST(ProjectStoreFile, PiecesMakeTheSameTextAsTheWholeEncoding) {
  Project a = version(3, "2026-01-02T03:04:05Z", 3), b = version(1, "2026-01-02T03:04:06Z");
  b.id = "project_ffffffffffffffffffffffff";
  // A line feed, quotes, U+2028 and markup characters are where two ways of escaping could drift
  // apart.
  a.description = "line\nbreak \"quoted\" \u2028 <&>";
  // Present but empty, which must stay distinct from the absent `runbooks`.
  a.groups.emplace();
  a.workspace.emplace().connectionIds = {"c1"};
  ProjectJournal ja;
  ja.lastActor = "mcp";
  ja.snapshots = {{version(1, "2026-01-02T03:04:01Z", 2), "human", "saved"},
                  {version(2, "2026-01-02T03:04:02Z"), "mcp", "restored"}};
  ja.activity = {entry("2026-01-02T03:04:03Z")};
  // The reference form: the project's fields first, then the journal's keys in the same object.
  // Key order matters, since the texts are compared byte for byte.
  auto whole = [](const std::vector<ProjectJournalRecord>& records) {
    Json doc = Json::array();
    for (const auto& r : records) {
      Json e = toJson(*r.project);
      Json j = toJson(r.journal);
      for (auto it = j.begin(); it != j.end(); ++it) e[it.key()] = it.value();
      doc.push_back(e);
    }
    return *encodeJSONIndented(doc);
  };
  std::vector<ProjectJournalRecord> records = {{&a, ja}, {&b, ProjectJournal{}}};
  EXPECT_EQ(*encodeStoredProjects(records), whole(records));
  // Fills `storedText`, so the next encoding reuses kept text where the one above had none. Both
  // must give the same bytes.
  ASSERT_TRUE(keepSnapshotTexts(records));
  EXPECT_TRUE(records[0].journal.snapshots[0].storedText);
  EXPECT_EQ(*encodeStoredProjects(records), whole(records));
  EXPECT_EQ(*encodeStoredProjects({}), "[]");
  // A journal with an actor and an action but no lists covers the keys that the empty journal
  // above leaves out.
  std::vector<ProjectJournalRecord> one = {{&b, ProjectJournal{"human", "saved", {}, {}}}};
  EXPECT_EQ(*encodeStoredProjects(one), whole(one));
  auto back = decodeStoredProjects(*encodeStoredProjects(records));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ((*back)[0].journal.snapshots.size(), 2u);
  EXPECT_EQ((*back)[0].project.description, a.description);
}
