// Remote files through the socket, against real sshd servers: the default one, one whose SFTP
// server lacks posix-rename and hardlink, one whose SFTP server hangs at the rename, and one
// without SFTP.
#include "support/process_tree.hpp"
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"
#include "support/transfer_world.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using namespace kvtest;
using kv::Json;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A runtime with a session open on a fixture server.
class FilesWorld {
 public:
  explicit FilesWorld(const SshdFixture& f, bool passwordUser = false) : f_(f), rt_(tmp_ / "data"), c_(rt_.socket()) {
    if (!rt_.waitReady()) return;
    Json conn = {{"name", "files"}, {"host", f.host}, {"port", f.port}};
    Json open = {{"trustFingerprint", hostFingerprint(f)}};
    if (passwordUser) {
      conn["user"] = f.passwordUser;
      open["auth"] = {{"password", f.password}};
    } else {
      conn["user"] = f.keyUser;
      conn["keyPath"] = f.keyPath;
    }
    connection_ = c_.result("connection.upsert", conn)["id"];
    open["connectionId"] = connection_;
    open_ = open;
    session_ = openSession();
  }
  bool ready() const { return !session_.empty(); }
  // Another session on the same connection; empty when it did not open.
  std::string openSession() {
    Json s = c_.result("session.open", open_);
    return s.is_object() ? s["id"].get<std::string>() : "";
  }
  RuntimeClient& c() { return c_; }
  const std::string& session() const { return session_; }
  const std::string& connection() const { return connection_; }
  RuntimeProcess& runtime() { return rt_; }

  // Runs a shell command on the server as the session's user; returns its output.
  std::string sh(const std::string& command) {
    Json op = c_.result("operation.run", {{"sessionId", session_}, {"command", command}});
    if (!op.is_object()) return "<operation refused>";
    Json r = c_.waitOperation(op["id"]);
    if (r.is_object() && r["status"] != "running") return r.value("output", "");
    return "<operation did not end>";
  }
  Json call(const std::string& method, Json params, const std::string& actor = "human") {
    params["sessionId"] = session_;
    return c_.call(method, params, actor, actor == "mcp" ? "agent-1" : "");
  }

 private:
  const SshdFixture& f_;
  TempDir tmp_;
  RuntimeProcess rt_;
  RuntimeClient c_;
  Json open_;
  std::string connection_, session_;
};

// A folder of its own in the login's home for each test.
std::string scratch(FilesWorld& w, const std::string& name) {
  std::string dir = "kv-test-" + name + "-" + std::to_string(getpid());
  w.sh("rm -rf " + dir + " && mkdir " + dir);
  return dir;
}

// The save temporaries in a folder of the server (the tests run on the server's machine).
std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".kestrelvane-", 0) == 0) found.push_back(e.path());
  return found;
}

}  // namespace

TEST(Files, ListShowsTheServersOrderAndModes) {
  FilesWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  std::string dir = scratch(w, "list");
  w.sh("cd " + dir + " && printf x > plain && chmod 644 plain && mkdir sub && chmod 755 sub && ln -s plain link"
       " && mkfifo pipe && chmod 600 pipe && touch -d '2024-05-01 10:00:00 UTC' plain && touch empty");
  Json home = w.call("files.list", {{"path", ""}});
  ASSERT_TRUE(home.contains("result")) << home.dump();
  std::string homePath = home["result"]["path"];
  EXPECT_EQ(homePath, "/home/" + SshdFixture::shared().keyUser);

  Json r = w.call("files.list", {{"path", dir + "/./"}})["result"];
  EXPECT_EQ(r["path"], homePath + "/" + dir);
  std::string order = w.sh("cd " + dir + " && ls -f | grep -v '^\\.\\.\\?$' | tr '\\n' ' '");
  std::string listed;
  for (auto& e : r["entries"]) listed += e["name"].get<std::string>() + " ";
  EXPECT_EQ(listed, order) << "the server's order, without . and ..";
  for (auto& e : r["entries"]) {
    std::string name = e["name"];
    EXPECT_EQ(e["path"], homePath + "/" + dir + "/" + name);
    if (name == "plain") {
      EXPECT_EQ(e["mode"], "-rw-r--r--");
      EXPECT_EQ(e["modified"], "2024-05-01T10:00:00Z");
      EXPECT_EQ(e["size"], 1);
      EXPECT_EQ(e["isDir"], false);
    }
    if (name == "sub") {
      EXPECT_EQ(e["mode"], "drwxr-xr-x");
      EXPECT_EQ(e["isDir"], true);
    }
    if (name == "link") {
      EXPECT_EQ(e["mode"], "Lrwxrwxrwx");
      EXPECT_EQ(e["isDir"], false);
    }
    if (name == "pipe") {
      EXPECT_EQ(e["mode"], "prw-------");
    }
  }
  EXPECT_EQ(w.call("files.list", {{"path", dir + "/sub"}})["result"]["entries"], Json::array());
  EXPECT_EQ(w.c().errorOf(w.call("files.list", {{"path", std::string("a\0b", 3)}})),
            "INVALID_PATH A path cannot contain a zero byte");
  EXPECT_EQ(w.c().errorOf(w.call("files.list", {{"path", dir}}, "mcp")), "FORBIDDEN This method is not exposed to MCP");
}

TEST(Files, SaveReplacesAtomicallyAndRefusesStaleRevisions) {
  FilesWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  std::string dir = scratch(w, "save");
  w.sh("printf 'first\\n' > " + dir + "/f.txt && chmod 4640 " + dir + "/f.txt && ln -s f.txt " + dir + "/l.txt");
  std::string path = dir + "/f.txt";
  std::string inodeBefore = w.sh("stat -c %i " + path);

  Json read = w.call("files.read", {{"path", path}})["result"];
  EXPECT_EQ(read["content"], "first\n");
  std::string rev = read["revision"];
  Json saved = w.call("files.write", {{"path", path}, {"content", "second ✓\n"}, {"revision", rev}});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"]["historySaved"], true) << "the replaced content is kept";
  std::string newRev = saved["result"]["revision"];
  EXPECT_EQ(w.sh("cat " + path), "second ✓\n");
  EXPECT_NE(w.sh("stat -c %i " + path), inodeBefore) << "a new file took the old one's place";
  EXPECT_EQ(w.sh("stat -c %a " + path), "640\n") << "permission bits kept, set-user-id dropped";
  EXPECT_EQ(w.sh("ls -a " + dir + " | grep -c kestrelvane || true"), "0\n") << "no temporary left";

  Json stale = w.call("files.write", {{"path", path}, {"content", "third\n"}, {"revision", rev}});
  EXPECT_EQ(stale["error"]["code"], "REVISION_CONFLICT");
  EXPECT_EQ(stale["error"]["message"], "The remote file changed since it was opened. Reload it before saving.");
  EXPECT_EQ(stale["error"]["details"]["revision"], newRev);
  EXPECT_EQ(w.sh("cat " + path), "second ✓\n");

  struct Case { Json params; std::string error; } cases[] = {
      {{{"path", path}, {"content", "x"}, {"revision", ""}},
       "REVISION_REQUIRED Read the file before saving so its revision can be checked"},
      {{{"path", path}, {"content", std::string("a\0b", 3)}, {"revision", newRev}},
       "INVALID_CONTENT Only UTF-8 text up to 1 MiB can be saved"},
      {{{"path", dir + "/l.txt"}, {"content", "x"}, {"revision", newRev}},
       "UNSAFE_FILE Editing symbolic links and special files is not supported"},
  };
  for (auto& c : cases) EXPECT_EQ(w.c().errorOf(w.call("files.write", c.params)), c.error) << c.params.dump();
  Json missing = w.call("files.write", {{"path", dir + "/missing.txt"}, {"content", "x"}, {"revision", newRev}});
  EXPECT_EQ(missing["error"]["code"], "RUNTIME_ERROR");
  EXPECT_EQ(w.sh("ls " + dir + "/missing.txt 2>/dev/null | wc -l"), "0\n") << "files.write never creates a file";

  w.sh("head -c 1048577 /dev/zero | tr '\\0' a > " + dir + "/big.txt");
  EXPECT_EQ(w.c().errorOf(w.call("files.read", {{"path", dir + "/big.txt"}})),
            "FILE_TOO_LARGE The text editor supports files up to 1 MiB");
  w.sh("printf 'a\\0b' > " + dir + "/bin");
  EXPECT_EQ(w.c().errorOf(w.call("files.read", {{"path", dir + "/bin"}})), "BINARY_FILE This file is not UTF-8 text");
}

// A name that is not UTF-8 is listed with U+FFFD, which names no file on the server: every action
// on it says so, with the code a missing file has. A real name holding U+FFFD still works, and a
// missing file without it keeps the server's own answer.
TEST(Files, ANameThatIsNotUtf8IsAnsweredWithAFixedMessage) {
  FilesWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  std::string dir = scratch(w, "utf8");
  w.sh("cd " + dir + " && printf x > \"$(printf 'caf\\351')\" && mkdir \"$(printf 'd\\351')\" && printf y > 'r\xEF\xBF\xBD'");
  Json listed = w.call("files.list", {{"path", dir}})["result"];
  std::string bad, badDir;
  for (auto& e : listed["entries"]) {
    if (e["name"] == "caf\xEF\xBF\xBD") bad = e["path"];
    if (e["name"] == "d\xEF\xBF\xBD") badDir = e["path"];
  }
  ASSERT_FALSE(bad.empty()) << listed.dump();
  ASSERT_FALSE(badDir.empty()) << listed.dump();
  const std::string fixed = "RUNTIME_ERROR The file name on the server is not valid UTF-8; rename it on the server";
  struct Case { std::string method; Json params; std::string error; } cases[] = {
      {"files.read", {{"path", bad}}, fixed},
      {"files.list", {{"path", badDir}}, fixed},
      {"files.download.begin", {{"path", bad}}, fixed},
      {"files.write", {{"path", bad}, {"content", "x"}, {"revision", std::string(64, '0')}}, fixed},
      {"files.read", {{"path", dir + "/r\xEF\xBF\xBD"}}, ""},
      {"files.read", {{"path", dir + "/missing"}},
       "RUNTIME_ERROR sftp open " + listed["path"].get<std::string>() + "/missing: No such file"},
  };
  for (auto& c : cases) EXPECT_EQ(w.c().errorOf(w.call(c.method, c.params)), c.error) << c.method << " " << c.params.dump();
}

TEST(Files, AgentReadsOnlyWhatTheUserAllows) {
  FilesWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  std::string dir = scratch(w, "mcp");
  w.sh("cd " + dir + " && printf hello > note.txt && mkdir -p .aws && printf k > .aws/config && ln -s .aws/config cfg"
       " && printf 'x\\n-----BEGIN OPENSSH PRIVATE KEY-----\\nabc\\n' > key.txt && ln -s note.txt alias.txt && mkfifo fifo");
  EXPECT_EQ(w.c().errorOf(w.call("files.read", {{"path", dir + "/note.txt"}}, "mcp")),
            "PERMISSION_REQUIRED The user must explicitly allow reading this session in Kestrelvane");
  w.c().call("session.policy", {{"sessionId", w.session()}, {"policy", "ask"}, {"readAllowed", true}});
  struct Case { std::string path, error; } cases[] = {
      {dir + "/note.txt", ""},
      {dir + "/alias.txt", ""},
      {".ssh/authorized_keys", "SENSITIVE_FILE Private keys and credential files are not exposed through MCP"},
      {dir + "/cfg", "SENSITIVE_FILE Credential files are not exposed through MCP"},
      {dir, "SENSITIVE_FILE Only regular text files are exposed through MCP; symbolic links and special files are excluded"},
      {dir + "/fifo", "SENSITIVE_FILE Only regular text files are exposed through MCP; symbolic links and special files are excluded"},
      {dir + "/key.txt", "SENSITIVE_FILE Private key material is not exposed through MCP"},
  };
  for (auto& c : cases) EXPECT_EQ(w.c().errorOf(w.call("files.read", {{"path", c.path}}, "mcp")), c.error) << c.path;
  EXPECT_EQ(w.call("files.read", {{"path", dir + "/alias.txt"}}, "mcp")["result"]["content"], "hello");
  EXPECT_TRUE(has(w.call("files.read", {{"path", dir + "/key.txt"}})["result"]["content"], "PRIVATE KEY"))
      << "the user reads it normally";
}

TEST(Files, ServerWithoutPosixRenameKeepsTheOldContent) {
  FilterSshd filtered("sftp_no_extensions.py");
  const SshdFixture& plain = filtered.get();
  ASSERT_TRUE(plain.ok()) << plain.error();
  FilesWorld w(plain);
  ASSERT_TRUE(w.ready());
  std::string dir = scratch(w, "norename");
  w.sh("printf old > " + dir + "/f.txt");
  Json read = w.call("files.read", {{"path", dir + "/f.txt"}})["result"];
  ASSERT_TRUE(read.is_object());
  Json saved = w.call("files.write", {{"path", dir + "/f.txt"}, {"content", "new"}, {"revision", read["revision"]}});
  EXPECT_EQ(saved["error"]["code"], "WRITE_FAILED") << saved.dump();
  EXPECT_TRUE(has(saved["error"]["message"].get<std::string>(), "Atomic file save failed; the original file was not removed: "));
  EXPECT_EQ(w.sh("cat " + dir + "/f.txt"), "old");
  EXPECT_EQ(w.sh("ls -a " + dir + " | grep -c kestrelvane || true"), "0\n");
}

// A save whose rename never comes back: cut by the time limit, or by the loss of the connection
// serving it. Either way the new content sits complete in the temporary when the cut comes.
TEST(Files, ACutSaveLeavesNoTemporaryOnTheServer) {
  FilterSshd stalling("sftp_stall_rename.py");
  const SshdFixture& f = stalling.get();
  ASSERT_TRUE(f.ok()) << f.error();
  enum class Cut { timeLimit, lostConnection };
  for (Cut cut : {Cut::timeLimit, Cut::lostConnection}) {
    SCOPED_TRACE(cut == Cut::timeLimit ? "time limit" : "lost connection");
    FilesWorld w(f);
    ASSERT_TRUE(w.ready());
    std::string dir = scratch(w, cut == Cut::timeLimit ? "stall" : "lost");
    const std::string onServer = "/home/" + f.keyUser + "/" + dir;
    w.sh("printf old > " + dir + "/f.txt");
    Json read = w.call("files.read", {{"path", dir + "/f.txt"}})["result"];
    ASSERT_TRUE(read.is_object());

    auto save = std::async(std::launch::async, [&] {
      return w.call("files.write", {{"path", dir + "/f.txt"}, {"content", "new"}, {"revision", read["revision"]}});
    });
    ASSERT_TRUE(waitFor([&] {
      auto t = temporariesIn(onServer);
      return t.size() == 1 && readFile(t[0]) == "new";
    }, std::chrono::seconds(15))) << "the save reaches the rename";

    if (cut == Cut::timeLimit) {
      EXPECT_EQ(w.c().errorOf(save.get()), "TIMEOUT The SFTP operation timed out");
      EXPECT_TRUE(waitFor([&] { return temporariesIn(onServer).empty(); }, std::chrono::seconds(20)))
          << "removed through a fresh channel";
      EXPECT_EQ(w.call("files.read", {{"path", dir + "/f.txt"}})["result"]["content"], "old")
          << "the session stays usable";
    } else {
      for (pid_t pid : descendantsOf(f.sshdPid)) kill(pid, SIGKILL);  // the connection's own sshd processes
      Json saved = save.get();
      EXPECT_EQ(saved["error"]["code"], "WRITE_FAILED") << saved.dump();
      EXPECT_EQ(temporariesIn(onServer).size(), 1u) << "nothing could remove it yet";
      // The server answers again: the login's next SFTP access removes it.
      std::string again = w.openSession();
      ASSERT_FALSE(again.empty());
      Json listed;
      EXPECT_TRUE(waitFor([&] {
        listed = w.c().call("files.list", {{"sessionId", again}, {"path", dir}});
        return temporariesIn(onServer).empty();
      }, std::chrono::seconds(20)));
      ASSERT_TRUE(listed.contains("result")) << listed.dump();
      EXPECT_EQ(listed["result"]["entries"].size(), 1u) << listed.dump();
    }
    EXPECT_EQ(readFile(onServer + "/f.txt"), "old");
  }
}

// Listings follow the desktop's 16 MiB reply limit: at most 100,000 entries and 15 MiB encoded.
TEST(Files, LargeFoldersListUpToTheReplyLimit) {
  FilesWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  struct Case {
    std::string name, make;
    size_t entries;
    std::string error;
  } cases[] = {
      {"many", "seq -f f%06g 50000 | xargs touch", 50000, ""},
      {"count", "seq -f f%06g 100001 | xargs touch", 0, "LIMIT_EXCEEDED A folder listing is limited to 100000 entries"},
      {"bytes", "awk 'BEGIN { for (i = 0; i < 30000; i++) printf \"%0240d\\n\", i }' | xargs touch", 0,
       "LIMIT_EXCEEDED A folder listing is limited to 15 MiB"},
  };
  for (auto& c : cases) {
    std::string dir = scratch(w, c.name);
    w.sh("cd " + dir + " && " + c.make);
    Json r = w.call("files.list", {{"path", dir}});
    EXPECT_EQ(w.c().errorOf(r), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r["result"]["entries"].size(), c.entries) << c.name;
    }
    w.sh("rm -rf " + dir);
  }
}

TEST(Files, ServerWithoutSftp) {
  SshdFixture none("-Subsystem sftp");
  ASSERT_TRUE(none.ok()) << none.error();
  FilesWorld w(none);
  ASSERT_TRUE(w.ready());
  Json r = w.call("files.list", {{"path", "."}});
  EXPECT_EQ(r["error"]["code"], "SFTP_UNAVAILABLE") << r.dump();
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("This SSH server does not provide SFTP: ", 0), 0u);
  EXPECT_EQ(w.c().result("session.list")[0]["status"], "open") << "the terminal is untouched";
}

TEST(Files, KeyInstallAppendsOnceAndSwitchesTheConnection) {
  SshdFixture f("Match User kvpass\n  AuthorizedKeysFile .ssh/authorized_keys");
  ASSERT_TRUE(f.ok()) << f.error();
  FilesWorld w(f, true);
  ASSERT_TRUE(w.ready());
  w.sh("rm -rf ~/.ssh");
  Json key = w.c().result("key.generate", {{"name", "installed"}});
  ASSERT_TRUE(key.is_object());
  for (int round = 0; round < 2; ++round) {
    Json r = w.call("key.install", {{"keyId", key["id"]}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["verified"], true);
    EXPECT_EQ(r["result"]["keyPath"], key["path"]);
  }
  EXPECT_EQ(w.sh("cat ~/.ssh/authorized_keys"), key["publicKey"].get<std::string>() + "\n") << "one line, written once";
  EXPECT_EQ(w.sh("stat -c %a ~/.ssh ~/.ssh/authorized_keys"), "700\n600\n");
  Json conn = w.c().result("connection.list")[0];
  EXPECT_EQ(conn["keyPath"], key["path"]);
  auto login = run({"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "IdentitiesOnly=yes", "-i", key["path"], "-p", std::to_string(f.port),
                    f.passwordUser + "@127.0.0.1", "echo in"});
  EXPECT_EQ(login.out, "in\n") << login.err;
  EXPECT_EQ(w.c().errorOf(w.call("key.install", {{"keyId", "key_nope"}})), "NOT_FOUND Managed key not found");
  w.sh("rm -rf ~/.ssh && ln -s /tmp ~/.ssh");
  EXPECT_EQ(w.c().errorOf(w.call("key.install", {{"keyId", key["id"]}})), "UNSAFE_FILE Remote .ssh must be a real directory");
  w.sh("rm -f ~/.ssh");
}
