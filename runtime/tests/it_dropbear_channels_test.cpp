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
#include <mutex>
#include <thread>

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
  // The process id is noted before the first action, so the end of the test can ask about the same
  // process and would notice if it had gone.
  auto serving = db.connectionPids();
  ASSERT_EQ(serving.size(), 1u) << "one process serves the session's connection";

  const std::string dir = w.folder("many");
  w.put(dir + "/read.txt", "read me\n");
  w.put(dir + "/save.txt", "0\n");
  // A save has to name the revision it replaces, so this first read supplies the start of the
  // chain that later saves continue.
  Json first = w.call("files.read", {{"path", dir + "/save.txt"}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  std::string revision = first["result"]["revision"];
  std::string lastSaved = "0\n";

  const int n = actionCount();
  std::map<std::string, int> failures;  // "action: CODE message" → count
  int failed = 0;
  // Tells the caller whether the action succeeded and groups equal failures under one key, so a
  // thousand identical errors become one line of the summary with a count.
  auto check = [&](const char* action, const Json& reply) {
    if (reply.contains("result")) return true;
    ++failed;
    ++failures[std::string(action) + ": " + w.errorOf(reply)];
    return false;
  };
  for (int i = 0; i < n; ++i) {
    // The four kinds of action take turns; 1000 rounds make 250 of each.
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
        // Revision and content move on only after a successful save. After a failed one, the next
        // save still names the last known revision, and the final comparison still expects the
        // last content saved.
        if (check("save", saved)) {
          revision = saved["result"]["revision"];
          lastSaved = content;
        }
        break;
      }
      case 3: {
        const std::string content = "upload " + std::to_string(i) + "\n";
        // The name contains i, so each upload makes a new file: "up-3", "up-7" and so on. The size
        // counts the raw bytes, although the chunk travels as base64.
        Json begun = w.call("files.upload.begin", {{"path", dir}, {"name", "up-" + std::to_string(i)},
                                                   {"size", static_cast<int64_t>(content.size())}});
        // This break leaves the switch and not the loop, so a failed step skips the rest of this
        // upload and the next action still runs.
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
  // Signal 0 delivers nothing and only tests whether the process exists; 0 means that it does.
  EXPECT_EQ(kill(serving[0], 0), 0) << "the process serving the connection is gone";
  EXPECT_EQ(readFile(dir + "/save.txt"), lastSaved) << "the last save is the file's content";

  // The terminal of the same connection still answers.
  ASSERT_EQ(w.errorOf(w.call("session.write", {{"data", "echo kv-alive-$((6*7))\n"}})), "");
  int64_t cursor = 0;
  EXPECT_TRUE(has(w.c().readUntil(w.session(), cursor, [](const std::string& t) { return has(t, "kv-alive-42"); }),
                  "kv-alive-42"));
}

// Eight uploads at once, as many as the desktop runs, each chunk on an SFTP channel of its own:
// channels open and close side by side on the one connection, and every upload completes.
TEST(DropbearChannels, EightUploadsAtOnceAllComplete) {
  DropbearFixture db;
  ASSERT_TRUE(db.ok()) << db.error();
  TransferWorld w(db);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("eight");
  // Eight uploads in five rounds make 40 files, each of four chunks of 256 KiB, so 1 MiB per file.
  constexpr int kUploads = 8, kRounds = 5, kChunks = 4;
  constexpr size_t kChunk = 262144;
  // Guards failures and failed while the upload threads run; after the joins they are read without
  // it.
  std::mutex mu;
  std::map<std::string, int> failures;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> uploads;
    for (int u = 0; u < kUploads; ++u) {
      // u and round are copied because the loops change them while the thread runs. The other
      // variables are taken by reference, which holds because every thread is joined before its
      // round ends.
      uploads.emplace_back([&, u, round] {
        // Each thread calls through a client object of its own, so the session id has to be added
        // to the parameters here.
        RuntimeClient c = w.c();
        auto call = [&](const char* method, Json params) {
          params["sessionId"] = w.session();
          return c.call(method, params);
        };
        const std::string name = "up-" + std::to_string(round) + "-" + std::to_string(u);
        auto check = [&](const char* step, const Json& reply) {
          if (reply.contains("result")) return true;
          std::lock_guard<std::mutex> lk(mu);
          ++failed;
          ++failures[std::string(step) + ": " + c.errorOf(reply)];
          return false;
        };
        Json begun = call("files.upload.begin", {{"path", dir}, {"name", name},
                                                   {"size", static_cast<int64_t>(kChunks * kChunk)}});
        if (!check("begin", begun)) return;
        const std::string id = begun["result"]["uploadId"];
        bool sent = true;
        for (int k = 0; k < kChunks && sent; ++k) {
          // The letter depends on upload and chunk: chunk 1 of upload 2 is all "d". Neighbouring
          // chunks differ, so a lost, swapped or misplaced one shows in the final comparison.
          const std::string data(kChunk, static_cast<char>('a' + (u + k) % 26));
          sent = check("chunk", call("files.upload.chunk", {{"uploadId", id},
                                                            {"offset", static_cast<int64_t>(k * kChunk)},
                                                            {"data", kv::base64Encode(data)}}));
        }
        // Reached only after a successful begin, so there is an upload to cancel whether a chunk
        // or the commit failed.
        if (!sent || !check("commit", call("files.upload.commit", {{"uploadId", id}})))
          call("files.upload.cancel", {{"uploadId", id}});  // the next round has its place
      });
    }
    for (auto& t : uploads) t.join();
  }
  std::string summary;
  for (auto& [what, count] : failures) summary += "\n  " + std::to_string(count) + " × " + what;
  EXPECT_EQ(failed, 0) << summary;
  // File contents are compared only if no step failed, since a failed upload has no complete file
  // to compare. The expected text is rebuilt with the same letter rule that the threads used.
  for (int round = 0; round < kRounds && failed == 0; ++round) {
    for (int u = 0; u < kUploads; ++u) {
      std::string expected;
      for (int k = 0; k < kChunks; ++k) expected.append(kChunk, static_cast<char>('a' + (u + k) % 26));
      const std::string path = dir + "/up-" + std::to_string(round) + "-" + std::to_string(u);
      EXPECT_EQ(readFile(path), expected) << path;
    }
  }
  EXPECT_FALSE(has(db.log(), "Failed assertion")) << db.log();
}
