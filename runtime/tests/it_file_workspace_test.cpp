// Pinned paths and saved file versions through the socket, against the real sshd fixture: the
// rules of pins, the versions that files.write keeps, what the agent may see, and a damaged store
// that is reported and never overwritten.
#include "base/json.hpp"
#include "src/remote_paths.hpp"
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace kvtest;
using kv::Json;

namespace {

// A runtime with one fixture connection and a session open on it.
class Workspace {
 public:
  Workspace() : rt_(tmp_ / "data"), c_(rt_.socket()) {
    if (!SshdFixture::shared().ok() || !rt_.waitReady()) return;
    connection_ = c_.addFixtureConnection(SshdFixture::shared());
    if (!connection_.empty()) session_ = c_.openSession(connection_);
  }
  bool ready() const { return !session_.empty(); }
  RuntimeClient& c() { return c_; }
  const std::string& connection() const { return connection_; }
  const std::string& session() const { return session_; }
  std::string store() const { return rt_.dataDir() + "/file-workspace.json"; }

  // "CODE message", or "" for a result.
  std::string error(const std::string& method, const Json& params, const std::string& actor = "human") {
    return c_.errorOf(c_.call(method, params, actor, actor == "mcp" ? "agent-1" : ""));
  }
  Json pin(const std::string& path, const std::string& label = "", const std::string& conn = "") {
    return c_.call("file.pin.upsert", {{"connectionId", conn.empty() ? connection_ : conn}, {"path", path}, {"label", label}});
  }
  Json pins(const std::string& conn, const std::string& actor = "human") {
    return c_.call("file.pin.list", {{"connectionId", conn}}, actor, actor == "mcp" ? "agent-1" : "")["result"];
  }
  Json history(const std::string& path, const std::string& id = "", const std::string& actor = "human") {
    return c_.call(id.empty() ? "file.history.list" : "file.history.read",
                   {{"sessionId", session_}, {"path", path}, {"id", id}}, actor, actor == "mcp" ? "agent-1" : "");
  }
  // Runs a shell command on the server as the session's user; returns its output.
  std::string sh(const std::string& command) {
    Json op = c_.result("operation.run", {{"sessionId", session_}, {"command", command}});
    if (!op.is_object()) return "<operation refused>";
    Json r = c_.waitOperation(op["id"]);
    return r.is_object() ? r.value("output", "") : "";
  }
  // Saves `content` over the file, with the revision of what it holds now.
  Json save(const std::string& path, const std::string& content, const std::string& current) {
    return c_.call("files.write", {{"sessionId", session_}, {"path", path}, {"content", content},
                                   {"revision", kv::revision(current)}});
  }
  // A folder of its own in the login's home; its absolute path.
  std::string scratch(const std::string& name) {
    std::string dir = "kv-ws-" + name + "-" + std::to_string(getpid());
    sh("rm -rf " + dir + " && mkdir " + dir);
    return "/home/" + SshdFixture::shared().keyUser + "/" + dir;
  }

 private:
  TempDir tmp_;
  RuntimeProcess rt_;
  RuntimeClient c_;
  std::string connection_, session_;
};

const std::string kBadPin = "INVALID_PARAMS Pin an absolute path with a short label";
const std::string kWarning = "Файл сохранён, но предыдущую версию не удалось сохранить на этом компьютере.";

std::string labels(const Json& pins) {
  std::string out;
  for (const auto& p : pins) out += p["label"].get<std::string>() + " ";
  return out;
}

}  // namespace

TEST(FileWorkspace, PinRulesAndLimits) {
  Workspace w;
  ASSERT_TRUE(w.ready());
  EXPECT_EQ(w.pins(w.connection()), Json::array());
  EXPECT_EQ(w.history("/srv/app")["result"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(w.store())) << "reading creates nothing";

  EXPECT_EQ(w.pin("/srv/app")["result"],
            (Json{{"connectionId", w.connection()}, {"path", "/srv/app"}, {"label", "app"}, {"isDir", false}}));
  EXPECT_EQ(w.pin("/")["result"]["label"], "/");
  EXPECT_EQ(w.c().errorOf(w.pin("/srv/app/")), kBadPin);
  EXPECT_EQ(w.c().errorOf(w.pin("/srv/b", std::string(129, 'x'))), kBadPin);
  EXPECT_EQ(w.c().errorOf(w.pin("relative")), kBadPin);
  EXPECT_EQ(w.error("file.pin.upsert", {{"connectionId", "conn_none"}, {"path", "/a"}}), "NOT_FOUND Connection not found");
  EXPECT_EQ(w.error("file.pin.list", {{"connectionId", "conn_none"}}), "NOT_FOUND Connection not found");
  EXPECT_EQ(w.pin("/srv/app", "  App  ")["result"]["label"], "App");
  EXPECT_EQ(labels(w.pins(w.connection())), "App / ") << "one pin, at its place";

  // A long last element becomes a label of at most 128 bytes, cut between characters.
  std::string element;
  for (int i = 0; i < 100; ++i) element += "ж";
  element = "abc" + element.substr(0, 196);  // 199 bytes; byte 128 is inside a letter
  Json longPin = w.pin("/srv/" + element);
  ASSERT_TRUE(longPin.contains("result")) << longPin.dump();
  std::string label = longPin["result"]["label"];
  EXPECT_LE(label.size(), 128u);
  EXPECT_TRUE(kv::textFile(label));
  EXPECT_EQ(label, element.substr(0, label.size()));
  ASSERT_EQ(w.pins(w.connection()).size(), 3u) << "the store still loads";

  // The store: private, indented by two spaces.
  struct stat st {};
  ASSERT_EQ(stat(w.store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(w.store()).substr(0, 14), "{\n  \"pins\": [\n");

  // 64 pins per connection; another connection still takes one more.
  for (int i = 3; i < 64; ++i) ASSERT_EQ(w.c().errorOf(w.pin("/p/" + std::to_string(i))), "") << i;
  EXPECT_EQ(w.c().errorOf(w.pin("/p/64")), "LIMIT_EXCEEDED A server supports 64 pinned paths");
  EXPECT_EQ(w.c().errorOf(w.pin("/p/3", "again")), "") << "replacing is no new pin";
  std::string other = w.c().addFixtureConnection(SshdFixture::shared(), "other");
  EXPECT_EQ(w.c().errorOf(w.pin("/p/64", "", other)), "");

  // A caller-chosen connection id that a pin cannot carry is refused, and the store stays readable.
  Json longId = w.c().call("connection.upsert", {{"id", std::string(120, 'c')}, {"name", "long"}, {"host", "127.0.0.1"},
                                                 {"port", 22}, {"user", "u"}});
  ASSERT_EQ(longId["result"]["id"], std::string(120, 'c'));
  EXPECT_EQ(w.c().errorOf(w.pin("/srv", "", std::string(120, 'c'))), kBadPin);
  Json spaced = w.c().call("connection.upsert", {{"id", " spaced "}, {"name", "s"}, {"host", "127.0.0.1"}, {"user", "u"}});
  ASSERT_EQ(spaced["result"]["id"], " spaced ");
  EXPECT_EQ(w.c().errorOf(w.pin("/srv", "", " spaced ")), kBadPin);
  EXPECT_EQ(w.pins(w.connection()).size(), 64u);
}

TEST(FileWorkspace, AgentAndDeletedConnections) {
  Workspace w;
  ASSERT_TRUE(w.ready());
  std::string other = w.c().addFixtureConnection(SshdFixture::shared(), "other");
  ASSERT_EQ(w.c().errorOf(w.pin("/srv/app")), "");
  ASSERT_EQ(w.c().errorOf(w.pin("/srv/b", "", other)), "");
  ASSERT_EQ(w.c().errorOf(w.pin("/home/u/.ssh", "keys")), "");
  ASSERT_EQ(w.c().errorOf(w.pin("/etc", "", other)), "");

  const std::string needRead = "PERMISSION_REQUIRED The user must allow reading an open session for this server";
  EXPECT_EQ(w.error("file.pin.list", {{"connectionId", w.connection()}}, "mcp"), needRead);
  EXPECT_EQ(w.error("file.pin.list", {{"connectionId", other}}, "mcp"), needRead) << "no session of that connection";
  ASSERT_EQ(w.error("session.policy", {{"sessionId", w.session()}, {"policy", "ask"}, {"readAllowed", true}}), "");
  EXPECT_EQ(labels(w.pins(w.connection(), "mcp")), "app ") << "no credential path for the agent";
  EXPECT_EQ(labels(w.pins(w.connection())), "app keys ");
  EXPECT_EQ(w.error("file.pin.list", {{"connectionId", other}}, "mcp"), needRead);
  EXPECT_EQ(w.error("file.pin.list", {{"connectionId", ""}}, "mcp"), "NOT_FOUND Connection not found");
  EXPECT_EQ(w.error("file.pin.upsert", {{"connectionId", w.connection()}, {"path", "/x"}}, "mcp"),
            "FORBIDDEN This method is not exposed to MCP");
  EXPECT_EQ(w.error("file.pin.delete", {{"connectionId", w.connection()}, {"path", "/srv/app"}}, "mcp"),
            "FORBIDDEN This method is not exposed to MCP");
  ASSERT_EQ(w.error("session.policy", {{"sessionId", w.session()}, {"policy", "denied"}}), "");
  EXPECT_EQ(w.error("file.pin.list", {{"connectionId", w.connection()}}, "mcp"), needRead);

  // The human's listing of all pins: stored order, existing connections only.
  EXPECT_EQ(labels(w.pins("")), "app b keys etc ");
  ASSERT_EQ(w.error("connection.delete", {{"id", other}}), "");
  EXPECT_EQ(labels(w.pins("")), "app keys ");
  EXPECT_EQ(w.c().call("file.pin.delete", {{"connectionId", other}, {"path", "/srv/b"}}), Json::parse(R"({"result":{"ok":true}})"));
  EXPECT_EQ(readFile(w.store()).find("/srv/b"), std::string::npos);
  EXPECT_NE(readFile(w.store()).find("/etc"), std::string::npos);
  // A delete that matches nothing still answers ok and writes the store again.
  const auto before = std::filesystem::last_write_time(w.store());
  std::filesystem::last_write_time(w.store(), before - std::chrono::hours(1));
  EXPECT_EQ(w.error("file.pin.delete", {{"connectionId", w.connection()}, {"path", "/nothing"}}), "");
  EXPECT_GT(std::filesystem::last_write_time(w.store()), before - std::chrono::minutes(30));
}

TEST(FileWorkspace, SavesKeepTheReplacedContent) {
  Workspace w;
  ASSERT_TRUE(w.ready());
  const std::string dir = w.scratch("history");
  const std::string path = dir + "/app.conf";
  w.sh("printf 'v0\\n' > " + path);
  std::string current = "v0\n";
  for (int i = 1; i <= 11; ++i) {
    std::string next = "v" + std::to_string(i) + "\n";
    Json saved = w.save(path, next, current);
    ASSERT_EQ(saved["result"]["historySaved"], true) << saved.dump();
    EXPECT_FALSE(saved["result"].contains("historyWarning"));
    current = next;
  }
  Json list = w.history(path)["result"];
  ASSERT_EQ(list.size(), 10u) << list.dump();
  for (size_t k = 0; k < list.size(); ++k) {
    const std::string replaced = "v" + std::to_string(10 - k) + "\n";  // newest first: v10 … v1
    EXPECT_EQ(list[k]["revision"], kv::revision(replaced)) << k;
    EXPECT_EQ(list[k]["size"], replaced.size());
    EXPECT_EQ(list[k]["path"], path);
    const std::string id = list[k]["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.substr(0, 8), "filever_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    EXPECT_FALSE(list[k].contains("content"));
  }
  const std::string newest = list[0]["id"];
  Json read = w.history(path, newest)["result"];
  EXPECT_EQ(read["content"], "v10\n");
  EXPECT_EQ(read["revision"], kv::revision("v10\n"));
  EXPECT_EQ(w.c().errorOf(w.history(path, newest, "mcp")),
            "PERMISSION_REQUIRED The user must explicitly allow reading this session in Kestrelvane");
  ASSERT_EQ(w.error("session.policy", {{"sessionId", w.session()}, {"policy", "ask"}, {"readAllowed", true}}), "");
  EXPECT_EQ(w.history(path, newest, "mcp")["result"]["content"], "v10\n");

  // Saves that keep nothing.
  Json same = w.save(path, current, current);
  EXPECT_EQ(same["result"]["historySaved"], false) << same.dump();
  w.sh("mkdir " + dir + "/.aws && printf 'a\\n' > " + dir + "/.aws/config && printf '\\377old' > " + dir +
       "/latin1.txt && printf '%s\\n' '-----BEGIN OPENSSH PRIVATE KEY-----' > " + dir +
       "/key.txt && printf 'c\\n' > \"$(printf '" + dir + "/ctl\\001name')\"");
  struct Case { std::string path, old; } cases[] = {
      {dir + "/.aws/config", "a\n"},
      {dir + "/latin1.txt", "\377old"},
      {dir + "/key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\n"},
      {dir + "/ctl\001name", "c\n"},  // a name the workspace path rule refuses
  };
  for (const auto& c : cases) {
    Json saved = w.save(c.path, "new text\n", c.old);
    ASSERT_TRUE(saved.contains("result")) << c.path << " " << saved.dump();
    EXPECT_EQ(saved["result"]["historySaved"], false) << c.path;
    EXPECT_FALSE(saved["result"].contains("historyWarning")) << c.path;
  }
  EXPECT_EQ(w.history(path)["result"].size(), 10u);
  EXPECT_EQ(w.pins(w.connection()), Json::array()) << "the store still loads";

  // The history methods' refusals.
  ASSERT_EQ(w.c().errorOf(w.save(dir + "/latin1.txt", "second\n", "new text\n")), "");
  const std::string otherId = w.history(dir + "/latin1.txt")["result"][0]["id"];
  struct Refusal { std::string path, id, error; } refusals[] = {
      {path, "", ""},
      {path, otherId, "NOT_FOUND This file version is no longer in local history"},
      {"/a/../b", "", "INVALID_PATH Use the absolute path returned when the file was read"},
      {"app.conf", "", "INVALID_PATH Use the absolute path returned when the file was read"},
      {dir + "/.aws/config", "", "SENSITIVE_FILE Credential files are not stored in local history"},
  };
  for (const auto& r : refusals) EXPECT_EQ(w.c().errorOf(w.history(r.path, r.id)), r.error) << r.path;
  EXPECT_EQ(w.error("file.history.read", {{"sessionId", w.session()}, {"path", path}}),
            "INVALID_PARAMS A file version ID is required");
  EXPECT_EQ(w.error("file.history.read", {{"sessionId", "session_none"}, {"path", path}}),
            "INVALID_PARAMS A file version ID is required") << "the id is looked at first";
  EXPECT_EQ(w.error("file.history.list", {{"sessionId", "session_none"}, {"path", path}}), "NOT_FOUND Session not found");

  // Another connection's session does not see these versions.
  std::string otherConn = w.c().addFixtureConnection(SshdFixture::shared(), "other");
  std::string otherSession = w.c().openSession(otherConn);
  ASSERT_FALSE(otherSession.empty());
  EXPECT_EQ(w.error("file.history.read", {{"sessionId", otherSession}, {"path", path}, {"id", newest}}),
            "NOT_FOUND This file version is no longer in local history");
  ASSERT_EQ(w.error("session.close", {{"sessionId", w.session()}}), "");
  EXPECT_EQ(w.c().errorOf(w.history(path)), "SESSION_CLOSED The SSH session is closed");
}

TEST(FileWorkspace, DamagedStoreIsReportedAndLeftAlone) {
  Workspace w;
  ASSERT_TRUE(w.ready());
  const std::string dir = w.scratch("damaged");
  const std::string path = dir + "/f.txt";
  w.sh("printf 'one\\n' > " + path);
  std::string current = "one\n";

  Json badVersion = {{"id", "filever_000000000000000000000000"}, {"connectionId", w.connection()}, {"endpoint", "e"},
                     {"path", "/srv/x"}, {"revision", kv::revision("other")}, {"createdAt", "2026-01-01T00:00:00Z"},
                     {"size", 3}, {"content", "old"}};
  const std::string target = w.store() + ".target";
  writeFile(target, R"({"pins": []})");
  struct Case { std::string name, error; std::function<void()> make; } cases[] = {
      {"unfinished JSON", "Cannot read file workspace storage", [&] { writeFile(w.store(), "{"); }},
      {"a link", "File workspace storage is invalid", [&] { EXPECT_EQ(symlink(target.c_str(), w.store().c_str()), 0); }},
      {"a folder", "File workspace storage is invalid", [&] { std::filesystem::create_directory(w.store()); }},
      {"a wrong revision", "Invalid saved file version",
       [&] { writeFile(w.store(), Json{{"pins", Json::array()}, {"history", {badVersion}}}.dump(2)); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(w.store());
    c.make();
    const std::string before = readFile(w.store());
    const std::string want = "INVALID_FILE_HISTORY " + c.error;
    EXPECT_EQ(w.error("file.pin.list", {{"connectionId", w.connection()}}), want) << c.name;
    EXPECT_EQ(w.error("file.pin.list", Json::object()), want) << c.name;
    EXPECT_EQ(w.c().errorOf(w.pin("/srv/new")), want) << c.name;
    EXPECT_EQ(w.error("file.pin.delete", {{"connectionId", w.connection()}, {"path", "/srv/new"}}), want) << c.name;
    EXPECT_EQ(w.c().errorOf(w.history(path)), want) << c.name;
    EXPECT_EQ(w.c().errorOf(w.history(path, "filever_000000000000000000000000")), want) << c.name;
    std::string next = current + "+";
    Json saved = w.save(path, next, current);
    ASSERT_TRUE(saved.contains("result")) << c.name << " " << saved.dump();
    EXPECT_EQ(saved["result"]["historySaved"], false) << c.name;
    EXPECT_EQ(saved["result"]["historyWarning"], kWarning) << c.name;
    EXPECT_EQ(w.sh("cat " + path), next) << "the save itself went through";
    current = next;
    EXPECT_EQ(readFile(w.store()), before) << c.name;
    EXPECT_EQ(std::filesystem::is_symlink(w.store()), c.name == "a link") << c.name;
    EXPECT_EQ(std::filesystem::is_directory(w.store()), c.name == "a folder") << c.name;
  }
  EXPECT_EQ(readFile(target), R"({"pins": []})");
}

TEST(FileWorkspace, PinsThatFillTheFile) {
  Workspace w;
  ASSERT_TRUE(w.ready());
  const std::string dir = w.scratch("capacity");
  const std::string path = dir + "/f.txt";
  w.sh("printf 'old\\n' > " + path);

  // Pins of paths full of "<" (six bytes each once escaped, ~24 KB a pin), then shorter ones,
  // up to 100 bytes short of 16 MiB: less than any version costs.
  const size_t target = (16u << 20) - 100;
  Json doc = {{"pins", Json::array()}, {"history", Json::array()}};
  Json& pins = doc["pins"];
  auto size = [&] { return kv::encodeJSONIndented(doc)->size(); };
  auto add = [&](const std::string& path) {
    pins.push_back({{"connectionId", "conn_" + std::to_string(pins.size() / 64)}, {"path", path}, {"label", "x"},
                    {"isDir", false}});
  };
  for (int i = 0; i < 690; ++i) add("/" + std::string(4000, '<'));
  size_t now = size();
  ASSERT_LT(now, target);
  add("/p");
  const size_t padOverhead = size() - now;  // a pin with a path of two bytes
  while (target - now > padOverhead + 3000) {
    pins.back()["path"] = "/p" + std::string(3000, 'a');
    now += padOverhead + 3000;
    add("/p");
  }
  pins.back()["path"] = "/p" + std::string(target - now - padOverhead, 'a');
  writeFile(w.store(), *kv::encodeJSONIndented(doc));
  ASSERT_EQ(std::filesystem::file_size(w.store()), target);
  Json saved = w.save(path, "new\n", "old\n");
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"]["historySaved"], false);
  EXPECT_EQ(saved["result"]["historyWarning"], kWarning);
  EXPECT_EQ(w.history(path)["result"], Json::array());
  EXPECT_EQ(w.pins(w.connection()), Json::array()) << "the store still loads";

  EXPECT_EQ(w.c().errorOf(w.pin("/" + std::string(4000, '<'))),
            "LIMIT_EXCEEDED Pinned paths exceed local storage capacity");
  EXPECT_EQ(w.pins(w.connection()), Json::array());
}
