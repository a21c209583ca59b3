// Chunked uploads through the socket against real sshd servers: the default one, one whose SFTP
// server lacks posix-rename and hardlink, and one that announces hardlink but refuses every link
// (a file system without hard links).
#include "base/encoding.hpp"
#include "support/process_tree.hpp"
#include "support/sftp_local.hpp"
#include "support/transfer_world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace kvtest;
using kv::Json;

namespace {

struct Begun {
  std::string id;
  Json reply;
};

Begun begin(TransferWorld& w, const std::string& dir, const std::string& name, int64_t size,
            const std::string& revision = "") {
  Json p = {{"path", dir}, {"name", name}, {"size", size}};
  if (!revision.empty()) p["overwriteRevision"] = revision;
  Json r = w.call("files.upload.begin", p);
  return {r.contains("result") ? r["result"]["uploadId"].get<std::string>() : "", r};
}

Json chunk(TransferWorld& w, const std::string& id, int64_t offset, const std::string& bytes) {
  return w.call("files.upload.chunk", {{"uploadId", id}, {"offset", offset}, {"data", kv::base64Encode(bytes)}});
}

// Sends the content in chunks of 262,144 bytes and commits.
Json send(TransferWorld& w, const std::string& id, const std::string& content, Json commit = Json::object()) {
  for (size_t at = 0; at < content.size(); at += 262144) {
    Json r = chunk(w, id, static_cast<int64_t>(at), content.substr(at, 262144));
    if (!r.contains("result")) return r;
  }
  commit["uploadId"] = id;
  return w.call("files.upload.commit", commit);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The overwrite revision as the desktop is told to expect it.
std::string revisionOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  uint64_t mode = st.st_mode & 0777;
  if (st.st_mode & S_ISUID) mode += 8388608;
  if (st.st_mode & S_ISGID) mode += 4194304;
  if (st.st_mode & S_ISVTX) mode += 1048576;
  const std::string name = std::filesystem::path(path).filename();
  const std::string header = name + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime) +
                             "000000000:" + std::to_string(mode) + ":";
  return kv::hexLower(kv::sha256(header + readFile(path)));
}

bool hexName(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(Uploads, ChunksGoThroughAPrivateTemporaryIntoANewFile) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("up");
  const std::string content = randomBytes(262145, 9);
  Begun b = begin(w, dir, "data.bin", static_cast<int64_t>(content.size()));
  ASSERT_FALSE(b.id.empty()) << b.reply.dump();
  Json r = b.reply["result"];
  EXPECT_TRUE(hexName(b.id.substr(7), 24) && b.id.rfind("upload_", 0) == 0) << b.id;
  EXPECT_EQ(r["path"], dir + "/data.bin");
  EXPECT_EQ(r["bytes"], 0);
  EXPECT_EQ(r["total"], 262145);
  EXPECT_EQ(r["maxChunkBytes"], 262144);
  auto temps = uploadTemporaries(dir);
  ASSERT_EQ(temps.size(), 1u);
  const std::string tempName = std::filesystem::path(temps[0]).filename();
  const std::string tempId = tempName.substr(std::string(".kestrelvane-upload-").size());
  EXPECT_TRUE(hexName(tempId, 24)) << tempName;
  EXPECT_NE(tempId, b.id.substr(7)) << "the temporary is not named after the upload";
  EXPECT_EQ(modeOf(temps[0]), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/data.bin"));

  Json first = chunk(w, b.id, 0, content.substr(0, 262144));
  EXPECT_EQ(first["result"], Json({{"uploadId", b.id}, {"bytes", 262144}, {"total", 262145}})) << first.dump();
  chunk(w, b.id, 262144, content.substr(262144));
  Json done = w.call("files.upload.commit", {{"uploadId", b.id}});
  EXPECT_EQ(done["result"], Json({{"path", dir + "/data.bin"}, {"size", 262145}})) << done.dump();
  EXPECT_TRUE(readFile(dir + "/data.bin") == content);
  EXPECT_EQ(modeOf(dir + "/data.bin"), 0644u);
  EXPECT_TRUE(uploadTemporaries(dir).empty());
  EXPECT_EQ(w.errorOf(w.call("files.upload.commit", {{"uploadId", b.id}})),
            "UPLOAD_NOT_FOUND Upload expired or belongs to another session");

  Begun empty = begin(w, dir, "empty", 0);
  EXPECT_TRUE(w.call("files.upload.commit", {{"uploadId", empty.id}}).contains("result"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/empty"), 0u);
}

TEST(Uploads, RefusesBadSizesChunksAndOffsetsAndTheRightChunkStillGoesIn) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("upbad");
  for (int64_t size : {int64_t{17179869185}, int64_t{-1}})
    EXPECT_EQ(w.errorOf(begin(w, dir, "big", size).reply), "UPLOAD_TOO_LARGE Upload files up to 16 GiB individually")
        << size;
  Begun largest = begin(w, dir, "largest", int64_t{17179869184});
  EXPECT_FALSE(largest.id.empty()) << largest.reply.dump();
  w.call("files.upload.cancel", {{"uploadId", largest.id}});

  Begun b = begin(w, dir, "f", 10);
  ASSERT_FALSE(b.id.empty());
  auto raw = [&](const std::string& data, int64_t offset = 0) {
    return w.errorOf(w.call("files.upload.chunk", {{"uploadId", b.id}, {"offset", offset}, {"data", data}}));
  };
  const std::string invalid = "INVALID_UPLOAD_CHUNK Send a nonempty base64 chunk up to 256 KiB";
  struct Case {
    std::string data;
    int64_t offset;
    std::string error;
  } cases[] = {
      {std::string(349529, 'A'), 0, "UPLOAD_CHUNK_TOO_LARGE Upload chunks must be at most 256 KiB"},
      {"", 0, invalid},
      {"QR==", 0, invalid},  // unused bits set
      {"QQ", 0, invalid},    // no padding
      {"QUFB", 1, "UPLOAD_OFFSET Chunk offset or size does not match the upload"},
      {kv::base64Encode("12345678901"), 0, "UPLOAD_OFFSET Chunk offset or size does not match the upload"},
  };
  for (auto& c : cases) EXPECT_EQ(raw(c.data, c.offset), c.error) << c.data.substr(0, 20) << " at " << c.offset;
  EXPECT_EQ(w.errorOf(w.call("files.upload.commit", {{"uploadId", b.id}})),
            "UPLOAD_INCOMPLETE Upload all file bytes before finishing");
  EXPECT_EQ(raw(kv::base64Encode("01234")), "");
  EXPECT_EQ(raw(kv::base64Encode("56789"), 5), "");
  EXPECT_TRUE(w.call("files.upload.commit", {{"uploadId", b.id}}).contains("result"));
  EXPECT_EQ(readFile(dir + "/f"), "0123456789");
}

TEST(Uploads, ReplacesOnlyTheVersionTheUserApproved) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("uprep");
  const std::string target = dir + "/report.txt";
  w.put(target, "old content\n", 0640);

  Json conflict = begin(w, dir, "report.txt", 4).reply;
  ASSERT_EQ(w.errorOf(conflict),
            "UPLOAD_CONFLICT A file with this name already exists or changed. Choose replace, another name, or skip.");
  Json details = conflict["error"]["details"];
  EXPECT_EQ(details["path"], target);
  EXPECT_EQ(details["name"], "report.txt");
  EXPECT_EQ(details["size"], 12);
  EXPECT_EQ(details["canReplace"], true);
  EXPECT_EQ(details["revision"], revisionOf(target));
  EXPECT_EQ(details["modified"].get<std::string>().size(), 20u);

  Begun approved = begin(w, dir, "report.txt", 4, details["revision"]);
  ASSERT_FALSE(approved.id.empty()) << approved.reply.dump();
  EXPECT_TRUE(send(w, approved.id, "new!").contains("result"));
  EXPECT_EQ(readFile(target), "new!");
  EXPECT_EQ(modeOf(target), 0640u) << "a replacement keeps the permission bits";

  // Changed after the approval: the commit names the new version, and a commit with it goes in.
  Begun stale = begin(w, dir, "report.txt", 3, revisionOf(target));
  ASSERT_FALSE(stale.id.empty());
  chunk(w, stale.id, 0, "abc");
  w.put(target, "changed meanwhile", 0640);
  Json again = w.call("files.upload.commit", {{"uploadId", stale.id}});
  ASSERT_EQ(again["error"]["code"], "UPLOAD_CONFLICT") << again.dump();
  EXPECT_EQ(again["error"]["details"]["revision"], revisionOf(target));
  EXPECT_TRUE(w.call("files.upload.commit", {{"uploadId", stale.id}, {"overwriteRevision", revisionOf(target)}})
                  .contains("result"));
  EXPECT_EQ(readFile(target), "abc");

  // Removed after the approval.
  Begun removed = begin(w, dir, "report.txt", 1, revisionOf(target));
  chunk(w, removed.id, 0, "z");
  std::filesystem::remove(target);
  EXPECT_EQ(w.errorOf(w.call("files.upload.commit", {{"uploadId", removed.id}})),
            "UPLOAD_CHANGED The approved file was removed. Choose another name and retry.");
  // A new name starts as a new file, whatever was approved for the first.
  EXPECT_TRUE(w.call("files.upload.commit", {{"uploadId", removed.id}, {"name", "other.txt"}}).contains("result"));
  EXPECT_EQ(readFile(dir + "/other.txt"), "z");

  // Over 32 MiB: no revision, whatever the client sends.
  w.put(dir + "/huge", "");
  ASSERT_EQ(truncate((dir + "/huge").c_str(), 33554433), 0);
  for (const std::string rev : {"", "0000"}) {
    Json big = begin(w, dir, "huge", 1, rev).reply;
    EXPECT_EQ(big["error"]["details"]["canReplace"], false) << big.dump();
    EXPECT_FALSE(big["error"]["details"].contains("revision"));
    EXPECT_EQ(big["error"]["details"]["reason"],
              "Для замены файла больше 32 МиБ нужна отдельная проверка. Сохраните под другим именем.");
  }

  // Folders and links are never written over.
  std::filesystem::create_directory(dir + "/sub");
  symlink("other.txt", (dir + "/link").c_str());
  for (const char* name : {"sub", "link"})
    EXPECT_EQ(w.errorOf(begin(w, dir, name, 1).reply),
              "UNSAFE_FILE Uploading over folders, symbolic links, or special files is not supported. Choose another name.")
        << name;
}

TEST(Uploads, TheDestinationFolderMustStayTheSame) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("upfolder");
  std::filesystem::create_directory(dir + "/a");
  w.own(dir + "/a");
  Begun b = begin(w, dir + "/a", "f", 1);
  ASSERT_FALSE(b.id.empty());
  chunk(w, b.id, 0, "x");
  std::filesystem::rename(dir + "/a", dir + "/real");
  symlink("real", (dir + "/a").c_str());
  EXPECT_EQ(w.errorOf(w.call("files.upload.commit", {{"uploadId", b.id}})),
            "UPLOAD_CHANGED The destination folder changed");
  EXPECT_FALSE(std::filesystem::exists(dir + "/real/f"));
  w.put(dir + "/plain", "x");
  EXPECT_EQ(w.errorOf(begin(w, dir + "/plain", "g", 1).reply), "INVALID_PATH Upload destination must be a folder");
}

TEST(Uploads, NamesAreOneSafeComponent) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("upname");
  std::string cyrillic;
  for (int i = 0; i < 127; ++i) cyrillic += "ж";
  const std::string bad = "INVALID_UPLOAD_NAME Choose a file name without slashes or line breaks (up to 255 UTF-8 bytes)";
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {cyrillic + "a", ""},  // 255 bytes
      {cyrillic + "ab", bad},
      {".", bad},
      {"..", bad},
      {"a/b", bad},
      {"a\\b", bad},
      {"a\nb", bad},
      {"a\u0085b", bad},
      {"", bad},
  };
  for (auto& c : cases) {
    Begun b = begin(w, dir, c.name, 0);
    EXPECT_EQ(w.errorOf(b.reply), c.error) << c.name;
    if (!b.id.empty()) {
      EXPECT_TRUE(w.call("files.upload.commit", {{"uploadId", b.id}}).contains("result"));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + cyrillic + "a"));
}

TEST(Uploads, EightAtOnceCancelledAtOnceAndOwnedByTheirSession) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("uplimit");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(begin(w, dir, "f" + std::to_string(i), 1).id);
  for (auto& id : ids) ASSERT_FALSE(id.empty());
  EXPECT_EQ(w.errorOf(begin(w, dir, "ninth", 1).reply),
            "UPLOAD_LIMIT Too many active uploads; wait for another upload to finish");
  EXPECT_EQ(uploadTemporaries(dir).size(), 8u);

  const std::string other = w.openSession();
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(w.errorOf(w.call("files.upload.chunk",
                             {{"sessionId", other}, {"uploadId", ids[0]}, {"offset", 0}, {"data", "eA=="}})),
            "UPLOAD_NOT_FOUND Upload expired or belongs to another session");
  EXPECT_EQ(w.errorOf(w.call("files.upload.cancel", {{"sessionId", other}, {"uploadId", ids[0]}})),
            "UPLOAD_NOT_FOUND Upload belongs to another session");
  EXPECT_EQ(w.call("files.upload.cancel", {{"uploadId", "upload_000000000000000000000000"}})["result"],
            Json({{"ok", true}}));

  // A live upload's cancel answers at once and takes its temporary along.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.call("files.upload.cancel", {{"uploadId", ids[0]}})["result"], Json({{"ok", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(uploadTemporaries(dir).size(), 7u);
  EXPECT_EQ(w.errorOf(chunk(w, ids[0], 0, "x")), "UPLOAD_NOT_FOUND Upload expired or belongs to another session");

  // A commit frees a place as well.
  Begun eighth = begin(w, dir, "f0", 1);
  ASSERT_FALSE(eighth.id.empty());
  EXPECT_EQ(w.errorOf(begin(w, dir, "ninth", 1).reply),
            "UPLOAD_LIMIT Too many active uploads; wait for another upload to finish");
  EXPECT_TRUE(send(w, ids[1], "y").contains("result"));
  EXPECT_FALSE(begin(w, dir, "ninth", 1).id.empty());

  EXPECT_EQ(w.errorOf(w.call("files.upload.status", {})), "METHOD_NOT_FOUND Unknown upload method");
  EXPECT_EQ(w.errorOf(w.call("files.upload.begin", {{"size", "1"}})), "INVALID_PARAMS Invalid request parameters");
  EXPECT_EQ(w.errorOf(w.call("files.upload.begin", {{"path", dir}, {"name", "m"}, {"size", 1}}, "mcp")),
            "FORBIDDEN This method is not exposed to MCP");
}

TEST(Uploads, SessionCloseRemovesEveryTemporaryAndTheUpdateCanPrepare) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("upclose");
  w.put(dir + "/f", "download me");
  ASSERT_FALSE(begin(w, dir, "a", 5).id.empty());
  ASSERT_FALSE(begin(w, dir, "b", 5).id.empty());
  ASSERT_TRUE(w.call("files.download.begin", {{"path", dir + "/f"}}).contains("result"));
  EXPECT_EQ(uploadTemporaries(dir).size(), 2u);
  EXPECT_EQ(w.errorOf(w.call("update.prepare")), "UPDATE_BUSY Finish SSH sessions and file transfers before updating");
  EXPECT_EQ(w.call("session.close")["result"], Json({{"ok", true}}));
  EXPECT_TRUE(uploadTemporaries(dir).empty()) << "removed while the session was still open";
  Json token = w.call("update.prepare")["result"];
  ASSERT_TRUE(token.is_object()) << w.call("update.prepare").dump();
  EXPECT_EQ(token["token"].get<std::string>().size(), 31u);
  EXPECT_EQ(token["token"].get<std::string>().rfind("update_", 0), 0u);
}

// kill -9 with uploads under way: the session that the restart opens to the server removes their
// temporaries, while a later session leaves alone the temporary of an upload under way now.
TEST(Uploads, AKillLeavesNoTemporaryAfterTheNextSession) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  ASSERT_GT(w.runtimePid(), 0);
  const std::string dir = w.folder("upkill");
  const std::string content = randomBytes(300000, 75);
  Begun a = begin(w, dir, "a", static_cast<int64_t>(content.size()));
  ASSERT_FALSE(a.id.empty()) << a.reply.dump();
  ASSERT_TRUE(chunk(w, a.id, 0, content.substr(0, 262144)).contains("result"));
  ASSERT_FALSE(begin(w, dir, "b", 5).id.empty());
  ASSERT_EQ(uploadTemporaries(dir).size(), 2u);
  ASSERT_TRUE(w.killAndRestart());
  EXPECT_TRUE(waitFor([&] { return uploadTemporaries(dir).empty(); }, std::chrono::seconds(30)))
      << uploadTemporaries(dir).size() << " left";

  Begun c = begin(w, dir, "c", static_cast<int64_t>(content.size()));
  ASSERT_FALSE(c.id.empty()) << c.reply.dump();
  ASSERT_FALSE(w.openSession().empty());
  Json done = send(w, c.id, content);
  EXPECT_EQ(done["result"]["path"], dir + "/c") << done.dump();
  EXPECT_TRUE(readFile(dir + "/c") == content);
  EXPECT_TRUE(uploadTemporaries(dir).empty());
}

TEST(Uploads, ServersWithoutTheOpenSshExtensions) {
  struct Variant {
    const char* what;
    std::string args;
    bool replaces;
  } variants[] = {
      {"no posix-rename, no hardlink", "", false},
      {"hardlink refused (no hard links on the file system)", "--refuse-hardlink", true},
  };
  for (auto& v : variants) {
    FilterSshd sshd("sftp_no_extensions.py", v.args);
    ASSERT_TRUE(sshd.get().ok()) << sshd.get().error();
    TransferWorld w(sshd.get());
    ASSERT_TRUE(w.ready()) << v.what;
    const std::string dir = w.folder("upext");
    Begun fresh = begin(w, dir, "new.txt", 3);
    ASSERT_FALSE(fresh.id.empty()) << v.what << fresh.reply.dump();
    EXPECT_TRUE(send(w, fresh.id, "abc").contains("result")) << v.what;
    EXPECT_EQ(readFile(dir + "/new.txt"), "abc") << v.what;
    EXPECT_TRUE(uploadTemporaries(dir).empty()) << v.what;

    // A name taken meanwhile is never overwritten by the plain rename.
    Begun raced = begin(w, dir, "raced.txt", 3);
    chunk(w, raced.id, 0, "new");
    w.put(dir + "/raced.txt", "first");
    EXPECT_EQ(w.call("files.upload.commit", {{"uploadId", raced.id}})["error"]["code"], "UPLOAD_CONFLICT") << v.what;
    EXPECT_EQ(readFile(dir + "/raced.txt"), "first") << v.what;

    Begun replace = begin(w, dir, "new.txt", 3, revisionOf(dir + "/new.txt"));
    ASSERT_FALSE(replace.id.empty()) << v.what;
    Json r = send(w, replace.id, "xyz");
    if (v.replaces) {
      EXPECT_TRUE(r.contains("result")) << v.what << r.dump();
      EXPECT_EQ(readFile(dir + "/new.txt"), "xyz") << v.what;
    } else {
      EXPECT_EQ(w.errorOf(r),
                "UPLOAD_REPLACE_UNSUPPORTED This server cannot safely replace existing files. Choose another name.")
          << v.what;
      EXPECT_EQ(readFile(dir + "/new.txt"), "abc") << v.what;
    }
  }
}
