// Many file actions on one session to a dropbear server, each on an SFTP channel of its own, as
// the desktop's Files page makes them: every one succeeds, and the server's process for the
// connection (which also carries the terminal) stays up.
#include "base/encoding.hpp"
#include "support/dropbear_fixture.hpp"
#include "support/transfer_world.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace kvtest;
using kv::Json;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// How many actions the test makes; KV_DROPBEAR_ACTIONS may set another number for a look at the
// fault by hand.
int actionCount() {
  const char* n = std::getenv("KV_DROPBEAR_ACTIONS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

}  // namespace

TEST(DropbearChannels, AThousandFileActionsOnOneSessionAllSucceedAndTheServerStaysUp) {
  DropbearFixture db;
  ASSERT_TRUE(db.ok()) << db.error();
  TransferWorld w(db);
  ASSERT_TRUE(w.ready());
  w.c().useSocketClient();
  auto serving = db.connectionPids();
  ASSERT_EQ(serving.size(), 1u) << "one process serves the session's connection";

  const std::string dir = w.folder("many");
  w.put(dir + "/read.txt", "read me\n");
  w.put(dir + "/save.txt", "0\n");
  Json first = w.call("files.read", {{"path", dir + "/save.txt"}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  std::string revision = first["result"]["revision"];
  std::string lastSaved = "0\n";

  const int n = actionCount();
  std::map<std::string, int> failures;  // "action: CODE message" → count
  int failed = 0;
  auto check = [&](const char* action, const Json& reply) {
    if (reply.contains("result")) return true;
    ++failed;
    ++failures[std::string(action) + ": " + w.errorOf(reply)];
    return false;
  };
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        check("list", w.call("files.list", {{"path", dir}}));
        break;
      case 1:
        check("read", w.call("files.read", {{"path", dir + "/read.txt"}}));
        break;
      case 2: {
        const std::string content = std::to_string(i) + "\n";
        Json saved = w.call("files.write", {{"path", dir + "/save.txt"}, {"content", content}, {"revision", revision}});
        if (check("save", saved)) {
          revision = saved["result"]["revision"];
          lastSaved = content;
        }
        break;
      }
      case 3: {
        const std::string content = "upload " + std::to_string(i) + "\n";
        Json begun = w.call("files.upload.begin", {{"path", dir}, {"name", "up-" + std::to_string(i)},
                                                   {"size", static_cast<int64_t>(content.size())}});
        if (!check("upload begin", begun)) break;
        const std::string id = begun["result"]["uploadId"];
        if (!check("upload chunk", w.call("files.upload.chunk", {{"uploadId", id}, {"offset", 0},
                                                                 {"data", kv::base64Encode(content)}})))
          break;
        check("upload commit", w.call("files.upload.commit", {{"uploadId", id}}));
        break;
      }
    }
  }
  std::string summary;
  for (auto& [what, count] : failures) summary += "\n  " + std::to_string(count) + " × " + what;
  EXPECT_EQ(failed, 0) << "failed actions of " << n << ":" << summary;
  EXPECT_FALSE(has(db.log(), "Failed assertion")) << db.log();
  EXPECT_EQ(kill(serving[0], 0), 0) << "the process serving the connection is gone";
  EXPECT_EQ(readFile(dir + "/save.txt"), lastSaved) << "the last save is the file's content";

  // The terminal of the same connection still answers.
  ASSERT_EQ(w.errorOf(w.call("session.write", {{"data", "echo kv-alive-$((6*7))\n"}})), "");
  int64_t cursor = 0;
  EXPECT_TRUE(has(w.c().readUntil(w.session(), cursor, [](const std::string& t) { return has(t, "kv-alive-42"); }),
                  "kv-alive-42"));
}
