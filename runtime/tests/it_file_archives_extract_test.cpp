// Extractions through the socket against the sshd fixture: a tar czf tree comes out private and
// equal; hostile archives are refused with their texts, leave no new folder and write nothing
// outside it.
#include "support/archive_jobs.hpp"
#include "support/process_tree.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace kvtest;
using kv::Json;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Peak resident memory of a process in KiB.
long peakKiB(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

}  // namespace

TEST(ArchiveExtract, TarTreeComesOutPrivateAndEqual) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("extract");
  const std::string tree = w.folder("extract-src") + "/tree";
  std::filesystem::create_directories(tree + "/a/b");
  std::filesystem::create_directories(tree + "/empty");
  writeFile(tree + "/a/b/deep.txt", "deep");
  writeFile(tree + "/run.sh", "#!/bin/sh\n");
  chmod((tree + "/run.sh").c_str(), 0755);
  writeFile(tree + "/Кириллица.txt", std::string(300000, 'k'));
  ASSERT_EQ(run({"tar", "czf", dir + "/site.tar.gz", "-C", tree, "."}).status, 0);
  w.own(dir + "/site.tar.gz");

  Json done = runJob(w, dir + "/site.tar.gz", "extract");
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["name"], "site");
  EXPECT_EQ(done["path"], dir + "/site");
  EXPECT_EQ(done["entries"], 6);  // "./" is not counted
  EXPECT_FALSE(done.contains("archiveId"));
  const std::string out = dir + "/site";
  EXPECT_EQ(run({"diff", "-r", tree, out}).status, 0);
  EXPECT_EQ(modeOf(out), 0700u);
  EXPECT_EQ(modeOf(out + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(out + "/empty"), 0700u);
  EXPECT_EQ(modeOf(out + "/a/b/deep.txt"), 0600u);
  EXPECT_EQ(modeOf(out + "/run.sh"), 0700u);

  Json again = runJob(w, dir + "/site.tar.gz", "extract");
  EXPECT_EQ(jobError(again), "ARCHIVE_CONFLICT Extraction requires a new folder; choose another name");
  EXPECT_EQ(run({"diff", "-r", tree, out}).status, 0) << "nothing removed from the existing folder";
}

// kill -9 at several points of an extraction, zip and tar.gz, of 400 and of 2,000 files: after
// the restart no folder has the chosen name unless it is a whole copy; the session that the
// restart opens to the server removes the hidden working folder the kill left, so nothing but the
// archive is left beside it; and an extraction under that name then succeeds.
TEST(ArchiveExtract, AKillLeavesNoPartFolderAndNoWorkingFolder) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  ASSERT_GT(w.runtimePid(), 0);
  struct Case {
    std::string archive;
    int files;
    size_t fileBytes;
  } cases[] = {
      {"many.tar.gz", 400, 256 * 1024},
      {"many.zip", 400, 256 * 1024},
      {"many.tar.gz", 2000, 16 * 1024},
      {"many.zip", 2000, 16 * 1024},
  };
  for (const auto& c : cases) {
    const std::string label = c.archive + " of " + std::to_string(c.files) + " files";
    SCOPED_TRACE(label);
    const std::string dir = w.folder("extract-kill");
    const std::string tree = w.folder("extract-kill-src") + "/tree";
    for (int i = 0; i < c.files; ++i) {
      const std::string sub = tree + "/d" + std::to_string(i % 8);
      std::filesystem::create_directories(sub);
      const std::string line = "file " + std::to_string(i) + " of the tree\n";
      std::string content;
      while (content.size() < c.fileBytes) content += line;
      writeFile(sub + "/f" + std::to_string(i) + ".txt", content);
    }
    const std::string archive = dir + "/" + c.archive;
    if (c.archive.ends_with(".zip")) {
      ASSERT_EQ(run({"python3", "-c",
                     "import shutil,sys; shutil.make_archive(sys.argv[1][:-4], 'zip', sys.argv[2])", archive, tree})
                    .status,
                0);
    } else {
      ASSERT_EQ(run({"tar", "czf", archive, "-C", tree, "."}).status, 0);
    }
    w.own(archive);
    const std::string out = dir + "/out";
    auto others = [&] {
      std::vector<std::string> other;
      for (const auto& name : namesIn(dir))
        if (name != c.archive && name != "out") other.push_back(name);
      return other;
    };

    // Kills after this many entries: at once, after the first, half-way, near the end.
    for (int64_t entries : {int64_t{0}, int64_t{1}, int64_t{c.files / 2}, int64_t{c.files - 5}}) {
      SCOPED_TRACE("killed after " + std::to_string(entries) + " entries");
      Json begun = beginJob(w, archive, "extract", "out");
      ASSERT_TRUE(begun.contains("result")) << begun.dump();
      const std::string job = begun["result"]["jobId"];
      waitFor([&] {
        Json r = w.call("files.archive.status", {{"jobId", job}});
        return !r.contains("result") || r["result"].value("state", "") != "working" ||
               r["result"].value("entries", int64_t{0}) >= entries;
      }, std::chrono::seconds(120));
      ASSERT_TRUE(w.killAndRestart());
      if (std::filesystem::exists(out)) {
        EXPECT_EQ(run({"diff", "-r", tree, out}).status, 0) << "a part folder";
      }
      EXPECT_TRUE(waitFor([&] { return others().empty(); }, std::chrono::seconds(60)));
      EXPECT_EQ(others(), std::vector<std::string>{}) << "left after the next session";
      std::filesystem::remove_all(out);
      Json again = runJob(w, archive, "extract", "out");
      ASSERT_EQ(again["state"], "completed") << again.dump();
      EXPECT_EQ(run({"diff", "-r", tree, out}).status, 0);
      EXPECT_EQ(others(), std::vector<std::string>{});
      std::filesystem::remove_all(out);
    }
    std::filesystem::remove_all(tree);
  }
}

// A working folder a kill left that the next session could not remove (a folder in it that the
// login may not remove) while it holds the room of a small file system: the retry that runs out of
// room names it. Once it can be removed, the next extraction removes it first and succeeds.
TEST(ArchiveExtract, ARetryOutOfRoomNamesTheLeftoverItCouldNotRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts a small file system";
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  ASSERT_GT(w.runtimePid(), 0);
  const std::string disk = w.folder("extract-room");
  if (run({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk}).status != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string path;
    ~Unmount() { run({"umount", "-l", path}); }
  } unmount{disk};
  w.own(disk);
  const std::string tree = w.folder("extract-room-src") + "/tree";
  std::mt19937 random(75);
  for (int i = 0; i < 2000; ++i) {
    const std::string sub = tree + "/d" + std::to_string(i % 8);
    std::filesystem::create_directories(sub);
    std::string content(2048, '\0');
    for (auto& ch : content) ch = static_cast<char>(random());
    writeFile(sub + "/f" + std::to_string(i) + ".bin", content);
  }
  const std::string archive = disk + "/big.tar.gz";
  ASSERT_EQ(run({"tar", "czf", archive, "-C", tree, "."}).status, 0);
  w.own(archive);

  Json begun = beginJob(w, archive, "extract", "out");
  ASSERT_TRUE(begun.contains("result")) << begun.dump();
  const std::string job = begun["result"]["jobId"];
  ASSERT_TRUE(waitFor([&] {
    Json r = w.call("files.archive.status", {{"jobId", job}});
    return r["result"].value("entries", int64_t{0}) >= 20;
  }, std::chrono::seconds(60)));
  // The extraction's SFTP server is held still, so that the job cannot end before the kill.
  struct Held {
    std::vector<pid_t> pids;
    ~Held() {
      for (pid_t pid : pids) kill(pid, SIGKILL);
    }
  } held;
  for (pid_t pid : descendantsOf(SshdFixture::shared().sshdPid))
    if (trimmed(readFile("/proc/" + std::to_string(pid) + "/comm")) == "sftp-server" && kill(pid, SIGSTOP) == 0)
      held.pids.push_back(pid);
  ASSERT_EQ(w.call("files.archive.status", {{"jobId", job}})["result"]["state"], "working");
  std::string work;
  for (const auto& name : namesIn(disk))
    if (name.rfind(".kestrelvane-", 0) == 0) work = disk + "/" + name;
  ASSERT_NE(work, "");
  std::filesystem::create_directory(work + "/held");  // the superuser's: the login cannot empty it
  writeFile(work + "/held/x", "x");
  const bool restarted = w.killAndRestart();
  for (pid_t pid : held.pids) kill(pid, SIGKILL);  // its open files would keep their room
  held.pids.clear();
  ASSERT_TRUE(restarted);
  // The restart's session removes everything of it that it can.
  EXPECT_TRUE(waitFor([&] { return namesIn(work) == std::vector<std::string>{"held"}; }, std::chrono::seconds(60)))
      << "left: " << namesIn(work).size();

  // The leftover takes all but a little of the room.
  run({"dd", "if=/dev/zero", "of=" + work + "/held/fill", "bs=1M"});
  ASSERT_EQ(run({"truncate", "-s", "-256K", work + "/held/fill"}).status, 0);
  Json failed = runJob(w, archive, "extract", "out");
  EXPECT_EQ(jobError(failed), "ARCHIVE_FAILED No room left on the server; an interrupted extraction left " + work +
                                  ", which could not be removed: remove it and try again");
  EXPECT_EQ(namesIn(disk), (std::vector<std::string>{std::filesystem::path(work).filename(), "big.tar.gz"}));

  std::filesystem::remove_all(work + "/held");
  Json done = runJob(w, archive, "extract", "out");
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(run({"diff", "-r", tree, disk + "/out"}).status, 0);
  EXPECT_EQ(namesIn(disk), (std::vector<std::string>{"big.tar.gz", "out"}));
}

namespace {

struct Refusal {
  std::string kase, file, error;
};

// Each archive is extracted into "out" beside it: refused with its text, the new folder gone and
// nothing written outside it.
void expectRefused(TransferWorld& w, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    const std::string outer = w.folder("hostile");
    const std::string dir = outer + "/in";
    std::filesystem::create_directory(dir);
    w.own(dir);
    makeArchive(w, c.kase, dir + "/" + c.file);
    const auto before = namesIn(dir);
    Json done = runJob(w, dir + "/" + c.file, "extract", "out");
    EXPECT_EQ(done["state"], "failed") << c.kase << done.dump();
    EXPECT_EQ(jobError(done), c.error) << c.kase;
    EXPECT_FALSE(done.contains("warning")) << c.kase;
    EXPECT_EQ(namesIn(dir), before) << c.kase << ": the new folder is gone";
    EXPECT_EQ(namesIn(outer), std::vector<std::string>{"in"}) << c.kase << ": nothing written beside it";
  }
}

}  // namespace

TEST(ArchiveExtract, HostileArchivesAreRefusedAndRemoved) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string unsafe = "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path";
  const std::string links = "UNSAFE_ARCHIVE_ENTRY Links and special files are not extracted";
  const std::string trailer = "INVALID_ARCHIVE Invalid compressed archive trailer";
  const std::string failed = "ARCHIVE_FAILED The archive operation failed; check permissions and the server connection";
  expectRefused(w, {
      {"zip-dotdot", "x.zip", unsafe},
      {"zip-abs", "x.zip", unsafe},
      {"zip-drive", "x.zip", unsafe},
      {"zip-backslash", "x.zip", unsafe},
      {"zip-link-then-file", "x.zip", links},
      {"tgz-link-then-file", "x.tgz", links},
      {"tgz-hardlink", "x.tgz", links},
      {"tgz-many-then-child", "x.tgz", "UNSAFE_ARCHIVE_ENTRY Archive paths collide or were modified"},
      {"tgz-many-then-link", "x.tgz", links},
      {"zip-file-then-child", "x.zip", "UNSAFE_ARCHIVE_ENTRY Archive paths collide or were modified"},
      {"zip-dir-then-file", "x.zip", "UNSAFE_ARCHIVE_ENTRY File and directory paths collide"},
      {"zip-duplicate", "x.zip", "UNSAFE_ARCHIVE_ENTRY Archive contains duplicate paths"},
      {"zip-encrypted", "x.zip", "ARCHIVE_ENCRYPTED Encrypted archives are not supported"},
      {"zip-split", "x.zip", "ARCHIVE_ENTRIES ZIP directory exceeds supported bounds or uses multiple disks"},
      {"zip-trailing", "x.zip", "INVALID_ARCHIVE Invalid ZIP directory"},
      {"zip-bad-crc", "x.zip", failed},
      {"zip-bad-size", "x.zip", "INVALID_ARCHIVE Archive entry size is incorrect"},
      {"tgz-bad-crc", "x.tar.gz", trailer},
      {"tgz-junk", "x.tgz", trailer},
      {"tgz-mib-after-end", "x.tgz", trailer},
  });
}

// Many small files around the sizes where reads and writes are split, with larger ones between
// them and in sub-folders: every byte comes out where tar put it.
TEST(ArchiveExtract, ManySmallAndSplitSizedFilesComeOutEqual) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("extract-many");
  const std::string tree = w.folder("extract-many-src") + "/tree";
  const size_t sizes[] = {0, 1, 100, 32767, 32768, 32769, 261120, 261121, 1 << 20, (1 << 20) + 1};
  for (int d = 0; d < 3; ++d) {
    const std::string sub = tree + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int i = 0; i < 150; ++i) writeFile(sub + "/s" + std::to_string(i), std::to_string(d * 1000 + i));
    for (size_t k = 0; k < std::size(sizes); ++k)
      writeFile(sub + "/z" + std::to_string(k), std::string(sizes[k], static_cast<char>('a' + k + d)));
  }
  ASSERT_EQ(run({"tar", "czf", dir + "/many.tar.gz", "-C", tree, "."}).status, 0);
  w.own(dir + "/many.tar.gz");
  Json done = runJob(w, dir + "/many.tar.gz", "extract");
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["entries"], 3 + 3 * (150 + std::size(sizes)));
  EXPECT_EQ(run({"diff", "-r", tree, dir + "/many"}).status, 0);
  EXPECT_EQ(modeOf(dir + "/many/d1/z8"), 0600u);
}

// 160 entries 64 deep under distinct parents imply 10,080 folders: more paths than entries allow.
TEST(ArchiveExtract, ImpliedFoldersCountTowardTheEntryBound) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  expectRefused(w, {{"tgz-implicit-folders", "x.tgz", "ARCHIVE_ENTRIES Archive supports up to 10,000 entries"}});
}

TEST(ArchiveExtract, UnusualButValidArchivesExtract) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  struct Case {
    std::string kase, file, name, content;
  } cases[] = {
      {"zip-comment", "c.zip", "kept.txt", "kept"},
      {"tgz-two-members", "m.tgz", "two.txt", "second member"},
      {"tgz-global-header", "g.tar.gz", "g.txt", "global"},
  };
  for (const auto& c : cases) {
    const std::string dir = w.folder("valid");
    makeArchive(w, c.kase, dir + "/" + c.file);
    Json done = runJob(w, dir + "/" + c.file, "extract", "out");
    ASSERT_EQ(done["state"], "completed") << c.kase << done.dump();
    EXPECT_EQ(readFile(dir + "/out/" + c.name), c.content) << c.kase;
  }
}

TEST(ArchiveExtract, RefusedBeforeAnythingIsMade) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("early");
  w.put(dir + "/x.rar", "rar");
  std::filesystem::create_directory(dir + "/taken");
  w.own(dir + "/taken");
  w.put(dir + "/taken/keep", "keep");
  makeArchive(w, "zip-comment", dir + "/a.zip");
  std::filesystem::create_symlink(dir + "/a.zip", dir + "/link.zip");
  w.own(dir + "/link.zip");
  const auto before = namesIn(dir);
  struct Case {
    std::string path, name, error;
  } cases[] = {
      {dir + "/x.rar", "", "ARCHIVE_FORMAT Supported archives: .zip, .tar.gz and .tgz"},
      {dir + "/a.zip", "taken", "ARCHIVE_CONFLICT Extraction requires a new folder; choose another name"},
      {dir + "/link.zip", "", "UNSAFE_FILE Extract regular archive files only"},
      {dir + "/taken", "", "UNSAFE_FILE Extract regular archive files only"},
  };
  for (const auto& c : cases) {
    Json done = runJob(w, c.path, "extract", c.name);
    EXPECT_EQ(jobError(done), c.error) << c.path;
  }
  EXPECT_EQ(namesIn(dir), before);
  EXPECT_EQ(readFile(dir + "/taken/keep"), "keep");
}

// A long name far beyond libarchive's 1 MiB is refused while it streams past.
TEST(ArchiveExtract, HugeLongNameFailsWithoutMemoryGrowth) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const pid_t rt = w.runtimePid();
  ASSERT_GT(rt, 0);
  const std::string dir = w.folder("longname");
  makeArchive(w, "tgz-long-name", dir + "/long.tgz");
  const long before = peakKiB(rt);
  Json done = runJob(w, dir + "/long.tgz", "extract", "out");
  EXPECT_EQ(jobError(done), "INVALID_ARCHIVE Cannot read the TAR archive") << done.dump();
  EXPECT_LT(peakKiB(rt) - before, 64 * 1024) << "KiB of peak memory grown";
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"long.tgz"});
}
