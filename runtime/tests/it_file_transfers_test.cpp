// Chunked downloads through the socket against the sshd fixture, as the desktop reads them: one
// request per connection, chunks in order, the digest of the whole stream at the end.
#include "base/encoding.hpp"
#include "support/sftp_local.hpp"
#include "support/transfer_world.hpp"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace kvtest;
using kv::Json;

namespace {

bool isId(const Json& v, const std::string& prefix) {
  if (!v.is_string()) return false;
  const std::string s = v;
  return s.size() == prefix.size() + 24 && s.rfind(prefix, 0) == 0 &&
         s.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::string begin(TransferWorld& w, const std::string& path, std::string* error = nullptr) {
  Json r = w.call("files.download.begin", {{"path", path}});
  if (error) *error = w.errorOf(r);
  return r.contains("result") ? r["result"]["downloadId"].get<std::string>() : "";
}

Json read(TransferWorld& w, const std::string& id, int64_t offset) {
  return w.call("files.download.read", {{"downloadId", id}, {"offset", offset}});
}

}  // namespace

TEST(Downloads, ChunksInOrderWithTheDigestOfTheWholeStream) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("dl");
  const std::string content = randomBytes(262145, 21);
  w.put(dir + "/data.bin", content);

  Json b = w.call("files.download.begin", {{"path", dir + "/./data.bin"}})["result"];
  ASSERT_TRUE(b.is_object());
  EXPECT_TRUE(isId(b["downloadId"], "download_")) << b.dump();
  EXPECT_EQ(b["name"], "data.bin");
  EXPECT_EQ(b["size"], 262145);
  EXPECT_EQ(b["chunkBytes"], 262144);
  const std::string id = b["downloadId"];

  Json first = read(w, id, 0)["result"];
  EXPECT_EQ(first["bytes"], 262144);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["nextOffset"], 262144);
  EXPECT_EQ(first["eof"], false);
  EXPECT_FALSE(first.contains("sha256"));
  EXPECT_EQ(w.errorOf(read(w, id, 0)), "DOWNLOAD_OFFSET Read download chunks in order");
  Json last = read(w, id, 262144)["result"];
  EXPECT_EQ(last["bytes"], 1);
  EXPECT_EQ(last["offset"], 262144);
  EXPECT_EQ(last["nextOffset"], 262145);
  EXPECT_EQ(last["eof"], true);
  EXPECT_EQ(last["sha256"], sha256sum(dir + "/data.bin"));
  EXPECT_TRUE(*kv::base64Decode(first["data"].get<std::string>()) + *kv::base64Decode(last["data"].get<std::string>()) ==
              content);
  EXPECT_EQ(w.errorOf(read(w, id, 262145)), "DOWNLOAD_NOT_FOUND Download expired or belongs to another session");

  w.put(dir + "/empty", "");
  const std::string none = begin(w, dir + "/empty");
  Json only = read(w, none, 0)["result"];
  EXPECT_EQ(only["data"], "");
  EXPECT_EQ(only["bytes"], 0);
  EXPECT_EQ(only["nextOffset"], 0);
  EXPECT_EQ(only["eof"], true);
  EXPECT_EQ(only["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(w.errorOf(read(w, none, 0)), "DOWNLOAD_NOT_FOUND Download expired or belongs to another session");
}

TEST(Downloads, AChangeBetweenReadsEndsTheDownload) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("dlchange");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"touched", [](const std::string& p) {
         struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
         utimensat(AT_FDCWD, p.c_str(), t, 0);
       }},
  };
  for (auto& c : cases) {
    const std::string path = dir + "/" + c.what;
    w.put(path, randomBytes(600000, 3));
    const std::string id = begin(w, path);
    ASSERT_TRUE(read(w, id, 0).contains("result")) << c.what;
    c.change(path);
    EXPECT_EQ(w.errorOf(read(w, id, 262144)), "DOWNLOAD_CHANGED The server file changed during downloading") << c.what;
    EXPECT_EQ(w.errorOf(read(w, id, 262144)), "DOWNLOAD_NOT_FOUND Download expired or belongs to another session")
        << c.what << ": the download is finished";
  }
}

TEST(Downloads, OnlyRegularFilesUpToSixteenGiB) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("dlkind");
  w.put(dir + "/plain", "x");
  symlink("plain", (dir + "/link").c_str());
  std::filesystem::create_directory(dir + "/sub");
  mkfifo((dir + "/fifo").c_str(), 0644);
  for (const char* name : {"link", "sub", "fifo"}) w.own(dir + "/" + name);
  const std::string unsafe =
      "UNSAFE_FILE Download regular files only; symbolic links and special files are not supported";
  for (const char* name : {"link", "sub", "fifo"}) {
    std::string error;
    begin(w, dir + "/" + name, &error);
    EXPECT_EQ(error, unsafe) << name;
  }
  const int64_t limit = int64_t{16} << 30;
  w.put(dir + "/sparse", "");
  ASSERT_EQ(truncate((dir + "/sparse").c_str(), limit + 1), 0);
  std::string error;
  begin(w, dir + "/sparse", &error);
  EXPECT_EQ(error, "DOWNLOAD_TOO_LARGE Download files up to 16 GiB");
  ASSERT_EQ(truncate((dir + "/sparse").c_str(), limit), 0);
  Json b = w.call("files.download.begin", {{"path", dir + "/sparse"}});
  EXPECT_EQ(b["result"]["size"], limit) << b.dump();
  EXPECT_EQ(w.call("files.download.cancel", {{"downloadId", b["result"]["downloadId"]}})["result"], Json({{"ok", true}}));
}

TEST(Downloads, EightAtOnceOwnedByTheirSession) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("dllimit");
  w.put(dir + "/f", "content");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(begin(w, dir + "/f"));
  for (auto& id : ids) ASSERT_FALSE(id.empty());
  std::string error;
  begin(w, dir + "/f", &error);
  EXPECT_EQ(error, "TRANSFER_LIMIT Wait for another file transfer to finish");

  const std::string other = w.openSession();
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(w.errorOf(w.call("files.download.read", {{"sessionId", other}, {"downloadId", ids[0]}, {"offset", 0}})),
            "DOWNLOAD_NOT_FOUND Download expired or belongs to another session");
  EXPECT_EQ(w.errorOf(w.call("files.download.cancel", {{"sessionId", other}, {"downloadId", ids[0]}})),
            "DOWNLOAD_NOT_FOUND Download belongs to another session");
  EXPECT_EQ(w.call("files.download.cancel", {{"downloadId", "download_000000000000000000000000"}})["result"],
            Json({{"ok", true}}));
  EXPECT_EQ(w.call("files.download.cancel", {{"downloadId", ids[0]}})["result"], Json({{"ok", true}}));
  EXPECT_EQ(w.errorOf(read(w, ids[0], 0)), "DOWNLOAD_NOT_FOUND Download expired or belongs to another session");
  EXPECT_FALSE(begin(w, dir + "/f").empty()) << "a cancel frees a place";

  // With every place taken, a packed archive is refused before its job gives it up.
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"archiveId", "archive_000000000000000000000000"}})),
            "TRANSFER_LIMIT Wait for another file transfer to finish");
  struct ArchiveCall {
    const char* method;
    std::string error;
  } archiveCalls[] = {
      {"files.archive.begin", "INVALID_ARCHIVE_ACTION Choose extract or pack"},
      {"files.archive.status", "ARCHIVE_NOT_FOUND Archive expired or belongs to another session"},
      {"files.archive.cancel", ""},
      {"files.download.list", "METHOD_NOT_FOUND Unknown file transfer method"},
  };
  for (const auto& c : archiveCalls)
    EXPECT_EQ(w.errorOf(w.call(c.method, {{"jobId", "archive_000000000000000000000000"}})), c.error) << c.method;
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"sessionId", "session_nope"}, {"path", dir}})),
            "NOT_FOUND Session not found");
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"path", 5}})), "INVALID_PARAMS Invalid request parameters");
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"path", dir + "/f"}}, "mcp")),
            "FORBIDDEN This method is not exposed to MCP");
  EXPECT_EQ(w.errorOf(w.call("update.prepare")), "UPDATE_BUSY Finish SSH sessions and file transfers before updating");
}

TEST(Transfers, IdleTransfersDisappearWithTheirTemporaries) {
  kv::TransferTimes quick;
  // Idle times long enough that a chunk every 700 ms keeps an upload alive on a loaded machine.
  quick.downloadIdle = std::chrono::milliseconds(5000);
  quick.uploadIdle = std::chrono::milliseconds(5000);
  TransferWorld w(SshdFixture::shared(), quick);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("idle");
  w.put(dir + "/f", randomBytes(300000, 4));
  const std::string download = begin(w, dir + "/f");
  ASSERT_FALSE(download.empty());
  Json u = w.call("files.upload.begin", {{"path", dir}, {"name", "new"}, {"size", 10}})["result"];
  ASSERT_TRUE(u.is_object());
  Json kept = w.call("files.upload.begin", {{"path", dir}, {"name", "kept"}, {"size", 8}})["result"];
  ASSERT_TRUE(kept.is_object());
  ASSERT_EQ(uploadTemporaries(dir).size(), 2u);
  // Chunks that keep coming keep an upload alive past its idle time.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(w.call("files.upload.chunk", {{"uploadId", kept["uploadId"]}, {"offset", i}, {"data", "eA=="}})
                    .contains("result"))
        << i;
  }
  ASSERT_GT(std::chrono::steady_clock::now() - started, quick.uploadIdle);
  // Refused reads and chunks (a wrong offset) do not count as activity.
  auto gone = [&] {
    return w.errorOf(read(w, download, 1)).rfind("DOWNLOAD_NOT_FOUND", 0) == 0 &&
           w.errorOf(w.call("files.upload.chunk", {{"uploadId", u["uploadId"]}, {"offset", 5}, {"data", "eA=="}}))
                   .rfind("UPLOAD_NOT_FOUND", 0) == 0;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!gone() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w.errorOf(read(w, download, 0)), "DOWNLOAD_NOT_FOUND Download expired or belongs to another session");
  EXPECT_EQ(w.errorOf(w.call("files.upload.chunk", {{"uploadId", u["uploadId"]}, {"offset", 0}, {"data", "eA=="}})),
            "UPLOAD_NOT_FOUND Upload expired or belongs to another session");
  bool removed = false;
  for (int i = 0; i < 100 && !removed; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    removed = uploadTemporaries(dir).size() == 1;
  EXPECT_TRUE(removed) << "only the kept upload's temporary is left";
  EXPECT_TRUE(w.call("files.upload.commit", {{"uploadId", kept["uploadId"]}}).contains("result"));
  EXPECT_EQ(readFile(dir + "/kept"), "xxxxxxxx");
}

TEST(Downloads, ReadsThatKeepComingKeepADownloadPastItsIdleTime) {
  kv::TransferTimes quick;
  quick.downloadIdle = std::chrono::milliseconds(2500);
  TransferWorld w(SshdFixture::shared(), quick);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("idle-reads");
  const std::string content = randomBytes(9 * 262144 + 7, 9);
  w.put(dir + "/f", content);
  const std::string download = begin(w, dir + "/f");
  ASSERT_FALSE(download.empty());
  const auto started = std::chrono::steady_clock::now();
  std::string got;
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Json r = read(w, download, static_cast<int64_t>(got.size()))["result"];
    ASSERT_TRUE(r.is_object()) << i;
    got += *kv::base64Decode(r["data"].get<std::string>());
  }
  ASSERT_GT(std::chrono::steady_clock::now() - started, quick.downloadIdle);
  Json last = read(w, download, static_cast<int64_t>(got.size()))["result"];
  ASSERT_TRUE(last.is_object());
  got += *kv::base64Decode(last["data"].get<std::string>());
  EXPECT_TRUE(last["eof"].get<bool>());
  EXPECT_EQ(got, content);
  EXPECT_EQ(last["sha256"], kv::hexLower(kv::sha256(content)));
}

TEST(Downloads, AServerWithoutSftpIsNamedWithItsReason) {
  SshdFixture sshd("-Subsystem sftp");
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  TransferWorld w(sshd);
  ASSERT_TRUE(w.ready());
  std::string error;
  begin(w, "/etc/hostname", &error);
  EXPECT_EQ(error.rfind("SFTP_UNAVAILABLE This server does not provide SFTP: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("SFTP_UNAVAILABLE This server does not provide SFTP: ").size()) << error;
  EXPECT_EQ(w.errorOf(w.call("update.prepare")), "UPDATE_BUSY Finish SSH sessions and file transfers before updating")
      << "the session is still open, nothing else";
  EXPECT_EQ(w.call("session.close")["result"], Json({{"ok", true}}));
  EXPECT_TRUE(w.call("update.prepare").contains("result")) << "a refused begin leaves nothing registered";
}
