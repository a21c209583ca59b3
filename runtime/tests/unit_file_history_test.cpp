// The file workspace store: the path and label rules, the loader's checks in their order, the
// pruning limits and the saver's file budget; and the pin and history methods on a server whose
// sessions are set up directly.
#include "base/json.hpp"
#include "src/file_history.hpp"
#include "src/remote_paths.hpp"
#include "src/server.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

using kv::FilePin;
using kv::FileVersion;
using kv::FileWorkspaceStore;
using kv::Json;

namespace {

std::string errorOf(const kv::Err& e) { return e ? e->toRPC().code + " " + e->text() : ""; }
template <class T>
std::string errorOf(const kv::Result<T>& r) {
  return r.ok() ? "" : r.error().toRPC().code + " " + r.error().text();
}

FileVersion version(const std::string& path, const std::string& content, const std::string& conn = "conn_a",
                    const std::string& endpoint = "e") {
  FileVersion v;
  v.id = "filever_" + kv::revision(path + content + conn + endpoint).substr(0, 24);
  v.connectionId = conn;
  v.endpoint = endpoint;
  v.path = path;
  v.revision = kv::revision(content);
  v.createdAt = "2026-01-01T00:00:00Z";
  v.size = static_cast<int64_t>(content.size());
  v.content = content;
  return v;
}

std::string encoded(const FileWorkspaceStore& s) {
  Json pins = Json::array(), history = Json::array();
  for (const auto& p : s.pins) pins.push_back(kv::toJson(p));
  for (const auto& v : s.history) history.push_back(kv::toJson(v));
  return *kv::encodeJSONIndented(Json{{"pins", pins}, {"history", history}});
}

}  // namespace

TEST(FileWorkspaceRules, WorkspacePath) {
  struct Case { std::string path; bool ok; } cases[] = {
      {"/", true}, {"/srv/app", true}, {"/srv/файл.txt", true}, {"/" + std::string(4095, 'a'), true},
      {"", false}, {"srv/app", false}, {"/srv/app/", false}, {"//srv", false}, {"/srv/./app", false},
      {"/a/../b", false}, {"/" + std::string(4096, 'a'), false}, {"/srv/a\tb", false},
      {"/srv/a\x7f", false}, {"/srv/a\xc2\x85", false}, {"/srv/\xff", false}, {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::validWorkspacePath(c.path), c.ok) << c.path;
}

TEST(FileWorkspaceRules, PinLabel) {
  std::string longElement;
  for (int i = 0; i < 100; ++i) longElement += "ж";  // 200 bytes
  struct Case { std::string label, path; std::optional<std::string> want; } cases[] = {
      {"", "/srv/app", "app"},
      {"  \t", "/", "/"},
      {"  Logs \u3000", "/var/log", "Logs"},
      {std::string(128, 'x'), "/a", std::string(128, 'x')},
      {std::string(129, 'x'), "/a", std::nullopt},
      {"a\x01", "/a", std::nullopt},
      {"\xff", "/a", std::nullopt},
      // A derived label is cut between characters: 64 two-byte letters.
      {"", "/srv/" + longElement, longElement.substr(0, 128)},
      {"", "/srv/x" + longElement, "x" + longElement.substr(0, 126)},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::pinLabel(c.label, c.path), c.want) << c.label << " " << c.path;
}

TEST(FileWorkspaceStore, LoaderChecksInOrder) {
  kvtest::TempDir tmp;
  const std::string file = tmp / "file-workspace.json";
  auto load = [&] { return errorOf(kv::loadFileWorkspace(file)); };
  EXPECT_EQ(load(), "") << "no file is an empty store";

  const std::string invalid = "INVALID_FILE_HISTORY File workspace storage is invalid";
  const std::string unreadable = "INVALID_FILE_HISTORY Cannot read file workspace storage";
  const std::string limit = "INVALID_FILE_HISTORY File workspace storage exceeds its limit";
  const std::string badPin = "INVALID_FILE_HISTORY Invalid saved file pin";
  const std::string badVersion = "INVALID_FILE_HISTORY Invalid saved file version";
  const std::string tooMuch = "INVALID_FILE_HISTORY Saved file versions exceed their size limit";
  auto pin = [](const std::string& conn, const std::string& path, const std::string& label) {
    return kv::toJson(FilePin{conn, path, label, false});
  };
  auto store = [](Json pins, Json history) { return Json{{"pins", pins}, {"history", history}}.dump(); };
  Json good = kv::toJson(version("/srv/a", "old\n"));
  Json wrongRevision = good, wrongSize = good, secret = good, credential = good;
  wrongRevision["revision"] = kv::revision("other");
  wrongSize["size"] = 5;
  secret["content"] = "-----BEGIN OPENSSH PRIVATE KEY-----";
  secret["revision"] = kv::revision(secret["content"].get<std::string>());
  secret["size"] = secret["content"].get<std::string>().size();
  credential["path"] = "/home/u/.ssh/config";
  Json pins2049 = Json::array(), history101 = Json::array(), nineMiB = Json::array();
  for (int i = 0; i < 2049; ++i) pins2049.push_back(pin("c", "/p" + std::to_string(i), ""));
  for (int i = 0; i < 101; ++i) history101.push_back(kv::toJson(version("/f" + std::to_string(i), "x")));
  for (int i = 0; i < 9; ++i) nineMiB.push_back(kv::toJson(version("/f" + std::to_string(i), std::string(1 << 20, 'a'))));

  struct Case { std::string text, want; } cases[] = {
      {"", unreadable},
      {"{", unreadable},
      {"[]", unreadable},
      {R"({"pins": {}})", unreadable},
      {R"({"pins": [{"path": 5}]})", unreadable},
      {R"({"history": [{"size": 1.5}]})", unreadable},
      {"null", ""},
      {R"({"pins": null, "other": [1, 2], "PINS": []} trailing text)", ""},
      {store(Json::array({pin("c", "/a", "x")}), Json::array({good})), ""},
      // A store over both limits reports the count first, a bad pin before a bad version.
      {store(pins2049, Json::array({wrongRevision})), limit},
      {store(Json::array(), history101), limit},
      {store(Json::array({pin(" c", "/a", "")}), Json::array({wrongRevision})), badPin},
      {store(Json::array({pin(std::string(101, 'c'), "/a", "")}), Json::array()), badPin},
      {store(Json::array({pin("c", "/a/", "")}), Json::array()), badPin},
      {store(Json::array({pin("c", "/a", std::string(129, 'x'))}), Json::array()), badPin},
      {store(Json::array(), Json::array({wrongRevision})), badVersion},
      {store(Json::array(), Json::array({wrongSize})), badVersion},
      {store(Json::array(), Json::array({secret})), badVersion},
      {store(Json::array(), Json::array({credential})), badVersion},
      {store(Json::array(), nineMiB), tooMuch},
  };
  for (const auto& c : cases) {
    kvtest::writeFile(file, c.text);
    EXPECT_EQ(load(), c.want) << c.text.substr(0, 120);
  }

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(load(), invalid) << "a folder";
  std::filesystem::remove(file);
  kvtest::writeFile(tmp / "target.json", R"({"pins": []})");
  ASSERT_EQ(symlink("target.json", file.c_str()), 0);
  EXPECT_EQ(load(), invalid) << "a link is not followed";
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load(), invalid) << "a pipe is not waited on";
  std::filesystem::remove(file);
  kvtest::writeFile(file, R"({"pins": []})" + std::string(16 * 1024 * 1024, ' '));
  EXPECT_EQ(load(), invalid) << "over 16 MiB";
}

TEST(FileWorkspaceStore, PruningKeepsTheNewestWithinThreeLimits) {
  auto ids = [](const std::vector<FileVersion>& h) {
    std::string out;
    for (const auto& v : h) out += v.content.substr(0, 3) + " ";
    return out;
  };
  // Ten per file: the oldest of eleven goes, another file's version stays.
  std::vector<FileVersion> h;
  h.push_back(version("/other", "o00"));
  for (int i = 0; i < 11; ++i) h.push_back(version("/f", "f" + std::to_string(10 + i)));
  h.push_back(version("/f", "x00", "conn_b"));  // same path on another connection
  h.push_back(version("/f", "y00", "conn_a", "other-endpoint"));
  kv::pruneVersions(h);
  EXPECT_EQ(ids(h), "o00 f11 f12 f13 f14 f15 f16 f17 f18 f19 f20 x00 y00 ");

  // A hundred in all.
  h.clear();
  for (int i = 0; i < 105; ++i) h.push_back(version("/f" + std::to_string(i), std::to_string(100 + i)));
  kv::pruneVersions(h);
  ASSERT_EQ(h.size(), 100u);
  EXPECT_EQ(h.front().content, "105");

  // 8 MiB of content: a large old one goes, a smaller older one behind it may stay.
  h.clear();
  h.push_back(version("/small", "s00"));
  h.push_back(version("/big", "b00" + std::string((1 << 20) - 3, 'b')));
  for (int i = 0; i < 8; ++i) h.push_back(version("/m" + std::to_string(i), "m0" + std::to_string(i) + std::string((1 << 20) - 10, 'm')));
  kv::pruneVersions(h);
  EXPECT_EQ(ids(h), "s00 m00 m01 m02 m03 m04 m05 m06 m07 ");
}

TEST(FileWorkspaceStore, SaverBudgetCountsVersionsAsTheFileHoldsThem) {
  kvtest::TempDir tmp;
  const std::string file = tmp / "file-workspace.json";
  const std::string lt = "/" + std::string(4000, '<');  // 24,000 bytes once escaped
  // A version whose content is escaped too: its cost is 6 bytes per "<".
  const FileVersion v = version("/srv/page.html", std::string(3000, '<'));

  // Its cost: its text in the file, plus 12.
  FileWorkspaceStore probe{{FilePin{"c", "/a", "a", false}}, {}};
  const size_t pinsOnly = encoded(probe).size();
  probe.history.push_back(v);
  const size_t inFile = encoded(probe).size() - pinsOnly - 8;  // "[]" becomes "[\n    " v "\n  ]"
  const size_t cost = inFile + 12;
  ASSERT_GT(cost, 18000u);

  // Pins whose encoding leaves exactly `room` bytes of the 16 MiB.
  auto filled = [&](size_t room) {
    FileWorkspaceStore s;
    const size_t target = kv::kWorkspaceFileBytes - room;
    s.pins.push_back(FilePin{"c", "/a", "a", false});
    size_t base = encoded(s).size();
    s.pins.push_back(FilePin{"c", lt, "", false});
    const size_t step = encoded(s).size() - base;
    s.pins.pop_back();
    while (base + step + 10000 <= target) {
      s.pins.push_back(FilePin{"c", lt, "", false});
      base += step;
    }
    const std::string medium = "/" + std::string(3000, 'a');
    s.pins.push_back(FilePin{"c", medium, "", false});
    const size_t step2 = encoded(s).size() - base;
    base += step2;
    while (base + step2 + 500 <= target) {
      s.pins.push_back(FilePin{"c", medium, "", false});
      base += step2;
    }
    s.pins.push_back(FilePin{"c", "/a", "", false});
    const size_t short_ = encoded(s).size();
    s.pins.back().path = "/a" + std::string(target - short_, 'a');
    EXPECT_EQ(encoded(s).size(), target);
    return s;
  };

  for (size_t room : {cost, cost - 1}) {
    FileWorkspaceStore s = filled(room);
    s.history.push_back(version("/srv/old0.html", std::string(3000, '<')));  // as costly as v
    s.history.push_back(v);
    ASSERT_EQ(errorOf(kv::saveFileWorkspace(file, s)), "");
    const bool kept = room == cost;
    ASSERT_EQ(s.history.size(), kept ? 1u : 0u) << "room " << room << ", cost " << cost;
    EXPECT_LE(std::filesystem::file_size(file), kv::kWorkspaceFileBytes);
    auto back = kv::loadFileWorkspace(file);
    ASSERT_TRUE(back.ok()) << errorOf(back);
    EXPECT_EQ(back->history.size(), s.history.size());
    EXPECT_EQ(back->pins.size(), s.pins.size());
  }

  // A smaller older version still fits where the newer one does not.
  FileWorkspaceStore s = filled(cost - 1);
  s.history.push_back(version("/srv/old.html", "small"));
  s.history.push_back(v);
  ASSERT_EQ(errorOf(kv::saveFileWorkspace(file, s)), "");
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].content, "small");

  // Pins alone beyond 16 MiB: refused, and the file stays as it was.
  const std::string before = kvtest::readFile(file);
  FileWorkspaceStore over = filled(0);
  over.pins.push_back(FilePin{"c", "/b", "b", true});
  EXPECT_EQ(errorOf(kv::saveFileWorkspace(file, over)), "LIMIT_EXCEEDED Pinned paths exceed local storage capacity");
  EXPECT_EQ(kvtest::readFile(file), before);
}

TEST(FileWorkspaceStore, SavedFileIsPrivateIndentedAndRoundTrips) {
  kvtest::TempDir tmp;
  const std::string file = tmp / "file-workspace.json";
  FileWorkspaceStore s{{FilePin{"conn_a", "/srv/a<b>", "ярлык", true}},
                       {version("/srv/a", "line\u2028two <&>\n"), version("/srv/a", "")}};
  ASSERT_EQ(errorOf(kv::saveFileWorkspace(file, s)), "");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = kvtest::readFile(file);
  EXPECT_EQ(text, encoded(s)) << "exactly the encoder's two-space indentation";
  EXPECT_NE(text.find("\\u003cb\\u003e"), std::string::npos);
  auto back = kv::loadFileWorkspace(file);
  ASSERT_TRUE(back.ok()) << errorOf(back);
  ASSERT_EQ(back->history.size(), 2u);
  EXPECT_EQ(back->history[0].content, s.history[0].content);
  EXPECT_EQ(back->pins[0].label, "ярлык");
  EXPECT_TRUE(back->pins[0].isDir);
}

namespace {

// A server whose catalogue and sessions are set up directly; the store file is written by hand.
class WorkspaceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kv::Server::NewWithVaultKeyProvider(tmp / "data", nullptr);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
    conn = kv::Connection{"conn_a", "a", "10.0.0.1", 22, "root", "", ""};
    kv::ServerTestAccess::addConnection(*server, conn);
  }
  void addSession(const std::string& id, const kv::Connection& c, bool readAllowed, bool open = true) {
    kv::SessionInfo info;
    info.id = id;
    info.connectionId = c.id;
    info.readAllowed = readAllowed;
    info.status = open ? kv::SessionStatus::Open : kv::SessionStatus::Closed;
    kv::ServerTestAccess::addSession(*server, info, c);
  }
  Json call(const std::string& method, const Json& params, const std::string& actor = "human") {
    auto r = server->Call(actor, "agent", method, params.dump());
    if (!r) return Json{{"error", r.error().toRPC().code + " " + r.error().text()}};
    return *r;
  }
  std::string file() const { return tmp / "data/file-workspace.json"; }

  kvtest::TempDir tmp;
  std::unique_ptr<kv::Server> server;
  kv::Connection conn;
};

}  // namespace

TEST_F(WorkspaceServer, HistoryFollowsTheSessionsEndpoint) {
  const std::string path = "/srv/app.conf";
  FileVersion then = version(path, "v1\n", "conn_a", kv::fileEndpoint(conn));
  FileVersion newer = version(path, "v2\n", "conn_a", kv::fileEndpoint(conn));
  FileVersion elsewhere = version(path, "v3\n", "conn_a", kv::fileEndpoint({"conn_a", "", "10.0.0.1", 2222, "root", "", ""}));
  FileWorkspaceStore s{{}, {then, newer, elsewhere, version("/srv/other", "o", "conn_a", kv::fileEndpoint(conn))}};
  kvtest::writeFile(file(), encoded(s));

  addSession("session_a", conn, false);
  Json list = call("file.history.list", {{"sessionId", "session_a"}, {"path", path}, {"id", "ignored"}});
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"id", newer.id}, {"path", path}, {"revision", newer.revision},
                           {"createdAt", newer.createdAt}, {"size", 3}}));
  EXPECT_EQ(list[1]["id"], then.id);
  EXPECT_EQ(call("file.history.read", {{"sessionId", "session_a"}, {"path", path}, {"id", then.id}}),
            (Json{{"id", then.id}, {"path", path}, {"content", "v1\n"}, {"revision", then.revision},
                  {"createdAt", then.createdAt}}));

  // The same connection id after a port change sees only what was saved there; nothing is deleted.
  kv::Connection moved = conn;
  moved.port = 2222;
  addSession("session_b", moved, false);
  list = call("file.history.list", {{"sessionId", "session_b"}, {"path", path}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], elsewhere.id);
  EXPECT_EQ(call("file.history.read", {{"sessionId", "session_b"}, {"path", path}, {"id", then.id}})["error"],
            "NOT_FOUND This file version is no longer in local history");
  EXPECT_EQ(call("file.history.list", {{"sessionId", "session_a"}, {"path", path}}).size(), 2u);

  // The agent needs the session's read permission; a closed session answers before that.
  EXPECT_EQ(call("file.history.list", {{"sessionId", "session_a"}, {"path", path}}, "mcp")["error"],
            "PERMISSION_REQUIRED The user must explicitly allow reading this session in Kestrelvane");
  addSession("session_r", conn, true);
  EXPECT_EQ(call("file.history.list", {{"sessionId", "session_r"}, {"path", path}}, "mcp").size(), 2u);
  addSession("session_c", conn, true, false);
  EXPECT_EQ(call("file.history.list", {{"sessionId", "session_c"}, {"path", path}}, "mcp")["error"],
            "SESSION_CLOSED The SSH session is closed");
}

TEST_F(WorkspaceServer, PinsOfDeletedConnectionsCanStillBeRemoved) {
  kv::ServerTestAccess::addConnection(*server, {"conn_b", "b", "10.0.0.2", 22, "root", "", ""});
  for (auto [c, p] : {std::pair{"conn_a", "/a1"}, {"conn_b", "/b1"}, {"conn_a", "/a2"}})
    ASSERT_FALSE(call("file.pin.upsert", {{"connectionId", c}, {"path", p}}).contains("error"));
  auto paths = [&] {
    std::string out;
    for (const auto& p : call("file.pin.list", Json::object())) out += p["path"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(paths(), "/a1 /b1 /a2 ");
  ASSERT_EQ(call("connection.delete", {{"id", "conn_b"}}), (Json{{"ok", true}}));
  EXPECT_EQ(paths(), "/a1 /a2 ") << "hidden, still stored";
  EXPECT_NE(kvtest::readFile(file()).find("/b1"), std::string::npos);
  EXPECT_EQ(call("file.pin.list", {{"connectionId", "conn_b"}})["error"], "NOT_FOUND Connection not found");
  EXPECT_EQ(call("file.pin.upsert", {{"connectionId", "conn_b"}, {"path", "/b2"}})["error"],
            "NOT_FOUND Connection not found");
  EXPECT_EQ(call("file.pin.delete", {{"connectionId", "conn_b"}, {"path", "/b1"}}), (Json{{"ok", true}}));
  EXPECT_EQ(kvtest::readFile(file()).find("/b1"), std::string::npos);
  // With no pins of it left, an unknown connection is unknown again.
  EXPECT_EQ(call("file.pin.delete", {{"connectionId", "conn_b"}, {"path", "/b1"}})["error"],
            "NOT_FOUND Connection not found");
  EXPECT_EQ(call("file.pin.delete", {{"connectionId", "conn_a"}, {"path", "/a1"}}, "mcp")["error"],
            "FORBIDDEN This method is not exposed to MCP");
}
