// Packs of remote folders through the socket against the sshd fixture: the zip as zip tools see
// it, the download by job id, the refusals and the start-up clean-up of leftover zips.
#include "support/archive_jobs.hpp"
#include "support/process_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

using namespace kvtest;
using kv::Json;

namespace {

// Python's zipfile on a pack: name, external attributes >> 16, method, flag bits; one per line.
std::string zipRecords(const std::string& zip) {
  // The upper 16 bits of the external attributes hold the Unix mode with the file type. Method 0
  // is stored and 8 is deflated; bit 0x800 marks a UTF-8 name and prints as 2048. A failed script
  // comes back as text, so that a comparison with an empty listing cannot pass by accident.
  auto r = run({"python3", "-c",
                "import sys, zipfile\n"
                "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                "    print(i.filename, oct(i.external_attr >> 16), i.compress_type, i.flag_bits & 0x800)\n",
                zip});
  return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

}  // namespace

TEST(ArchivePack, TreeBecomesAZipThatToolsReadBack) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("pack");
  const std::string tree = dir + "/site";
  std::filesystem::create_directories(tree + "/nested");
  std::filesystem::create_directories(tree + "/empty");
  w.own(tree);
  w.own(tree + "/nested");
  w.own(tree + "/empty");
  w.put(tree + "/nested/inner.txt", "inner", 0600);
  w.put(tree + "/Кириллица.sh", "#!/bin/sh\necho hi\n", 0755);
  w.put(tree + "/plain.txt", std::string(100000, 'p'), 0640);

  Json begun = beginJob(w, tree, "pack");
  ASSERT_TRUE(begun.contains("result")) << begun.dump();
  EXPECT_EQ(begun["result"]["state"], "working");
  EXPECT_EQ(begun["result"]["name"], "site.zip");
  const std::string job = begun["result"]["jobId"];
  EXPECT_EQ(job.rfind("archive_", 0), 0u);
  Json done = waitJob(w, job);
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["entries"], 5);
  // Counts content before compression: 5 for inner, 18 for the script and 100,000 for the plain
  // file, 100,023 in all. The five entries are two folders and three files; the packed folder
  // itself is no entry.
  EXPECT_EQ(done["bytes"], 5 + 18 + 100000);
  EXPECT_EQ(done["archiveId"], job);
  EXPECT_EQ(packZips(w.dataDir()).size(), 1u);

  TempDir local;
  const std::string zip = local / "site.zip";
  ASSERT_EQ(downloadArchive(w, job, zip), "");
  auto tested = run({"unzip", "-t", zip});
  EXPECT_EQ(tested.status, 0) << tested.out;
  // Folders are stored and files deflated. Of these names only the Cyrillic one needs the UTF-8
  // bit, so its line alone ends in 2048.
  const std::string records = zipRecords(zip);
  // In the server's listing order, so compared as a set of lines.
  for (const std::string line : {"nested/ 0o40755 0 0\n", "nested/inner.txt 0o100600 8 0\n", "empty/ 0o40755 0 0\n",
                                 "Кириллица.sh 0o100755 8 2048\n", "plain.txt 0o100640 8 0\n"})
    EXPECT_NE(records.find(line), std::string::npos) << line << records;
  // The space after the slash ends the name field, so the first search finds the folder's own
  // record and not that of the file inside it.
  EXPECT_LT(records.find("nested/ "), records.find("nested/inner.txt")) << "a folder before its content";

  EXPECT_TRUE(packZips(w.dataDir()).empty()) << "the download took the zip and deleted it at its end";
  Json status = w.call("files.archive.status", {{"jobId", job}})["result"];
  EXPECT_EQ(status["state"], "completed");
  EXPECT_FALSE(status.contains("archiveId"));
  EXPECT_EQ(downloadArchive(w, job, zip), "ARCHIVE_NOT_READY The archive is not ready for downloading");

  // Our own pack extracts back to the same tree.
  w.put(dir + "/back.zip", readFile(zip));
  Json back = runJob(w, dir + "/back.zip", "extract");
  ASSERT_EQ(back["state"], "completed") << back.dump();
  EXPECT_EQ(back["path"], dir + "/back");
  EXPECT_EQ(run({"diff", "-r", tree, dir + "/back"}).status, 0);
}

TEST(ArchivePack, EmptyFolderGivesAZipWithoutEntries) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("pack-empty");
  Json done = runJob(w, dir, "pack", "nothing.zip");
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["entries"], 0);
  TempDir local;
  ASSERT_EQ(downloadArchive(w, done["jobId"], local / "e.zip"), "");
  EXPECT_EQ(zipRecords(local / "e.zip"), "");
}

TEST(ArchivePack, NamesOfJobs) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("names");
  std::filesystem::create_directory(dir + "/site");
  w.own(dir + "/site");
  // Neither this file nor notes.txt is an archive. The begin is still accepted and carries the
  // chosen name, so names can be tested without real archives; how such a job ends is not checked.
  w.put(dir + "/backup.TGZ", "not really");
  w.put(dir + "/notes.txt", "notes");
  const std::string simple = "INVALID_ARCHIVE_NAME Choose a simple file or folder name up to 255 bytes";
  struct Case {
    // An empty name asks for the derived one: site gives site.zip, backup.TGZ loses its suffix
    // although it is in capitals, notes.txt has no known suffix and gets -extracted. A given
    // Site.ZIP is kept as typed. The root has no last part to build a name from, so it is refused.
    std::string path, action, name, want, error;
  } cases[] = {
      {dir + "/site", "pack", "", "site.zip", ""},
      {dir + "/site", "pack", "Site.ZIP", "Site.ZIP", ""},
      {dir + "/site", "pack", "site.tar.gz", "", "INVALID_ARCHIVE_NAME Folder downloads use .zip archives"},
      {"/", "pack", "", "", simple},
      {dir + "/backup.TGZ", "extract", "", "backup", ""},
      {dir + "/notes.txt", "extract", "", "notes.txt-extracted", ""},
      {dir + "/site", "zip", "", "", "INVALID_ARCHIVE_ACTION Choose extract or pack"},
  };
  for (const auto& c : cases) {
    Json r = beginJob(w, c.path, c.action, c.name);
    EXPECT_EQ(w.errorOf(r), c.error) << c.path << " " << c.name;
    if (!r.contains("result")) continue;
    EXPECT_EQ(r["result"]["name"], c.want);
    // The wait comes first so that the cancel finds a finished job and frees its place. Packs left
    // held would reach the limit of busy jobs within the table and refuse later cases for the
    // wrong reason.
    Json done = waitJob(w, r["result"]["jobId"]);
    w.call("files.archive.cancel", {{"jobId", r["result"]["jobId"]}});  // dismiss a held zip
  }
  EXPECT_TRUE(packZips(w.dataDir()).empty());
}

TEST(ArchivePack, RefusalsLeaveNoZip) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("pack-refused");
  // Makes a tree three folders deep with one file at the bottom and returns its path. Without
  // additions it can be packed, so the refusal of an odd tree comes from the name put into it.
  auto tree = [&](const std::string& name) {
    const std::string t = dir + "/" + name;
    std::filesystem::create_directories(t + "/a/b");
    for (auto& p : {t, t + "/a", t + "/a/b"}) w.own(p);
    w.put(t + "/a/b/file", "f");
    return t;
  };
  const std::string linked = tree("linked");
  std::filesystem::create_directory(linked + "/a/b/c");
  w.own(linked + "/a/b/c");
  std::filesystem::create_symlink("/etc", linked + "/a/b/c/link");
  w.own(linked + "/a/b/c/link");
  // Each odd name among ordinary ones: the refusal names it, relative to the packed folder, with
  // what cannot be shown as it is escaped.
  struct Odd {
    // tree is the folder made for the case, name the path put below it and shown the text expected
    // in the refusal. A backslash is doubled; a tab and a line break take their short forms. The
    // lone byte e9 is not valid UTF-8 and is shown as a byte, while c2 85 is valid UTF-8 for the
    // control character U+0085 and is shown as a code point. The colon is refused too, but it is
    // printable and so appears unchanged.
    std::string tree, name, shown;
  } odd[] = {
      {"colon", "a/backup-2026-12-17T10:30:00.tar.gz", "a/backup-2026-12-17T10:30:00.tar.gz"},
      {"backslash", "a\\b", "a\\\\b"},
      {"tab", "a/b/x\ty", "a/b/x\\ty"},
      {"newline", "a/line\nbreak", "a/line\\nbreak"},
      {"latin1", "a/caf\xe9", "a/caf\\xe9"},
      {"c1", "a/b/next\xc2\x85line", "a/b/next\\u0085line"},
  };
  for (const auto& o : odd) w.put(tree(o.tree) + "/" + o.name, "x");
  std::filesystem::create_symlink(tree("target"), dir + "/link-to-folder");
  w.own(dir + "/link-to-folder");
  const std::string fifo = tree("fifo");
  // Opening a pipe to read normally waits for a writer, and none comes here, so the pack has to
  // judge it by its type.
  ASSERT_EQ(mkfifo((fifo + "/pipe").c_str(), 0644), 0);

  const std::string special = "UNSAFE_ARCHIVE_ENTRY Folders with symbolic links or special files cannot be archived";
  const std::string unsafe = "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path";
  // A wrong starting path gives UNSAFE_FILE, whether it is a link or a plain file; trouble found
  // inside the folder gives UNSAFE_ARCHIVE_ENTRY. The odd names added below also expect the
  // offending path at the end of the text.
  struct Case {
    std::string path, error;
  } cases[] = {
      {linked, special},
      {fifo, special},
      {dir + "/link-to-folder", "UNSAFE_FILE Archive regular folders only; symbolic links are not followed"},
      {dir + "/linked/a/b/file", "UNSAFE_FILE Archive regular folders only; symbolic links are not followed"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& o : odd) all.push_back({dir + "/" + o.tree, unsafe + ": " + o.shown});
  for (const auto& c : all) {
    Json done = runJob(w, c.path, "pack", "x.zip");
    EXPECT_EQ(done["state"], "failed") << c.path << done.dump();
    EXPECT_EQ(jobError(done), c.error) << c.path;
    EXPECT_FALSE(done.contains("archiveId"));
    EXPECT_TRUE(packZips(w.dataDir()).empty()) << c.path;
  }
}

// A folder swapped for a link while the pack runs, at each point where the walk could follow it:
// the SFTP filter makes the swap when the pack's first request of a kind names a path. The
// outside folder holds the same names, sizes and times as the swapped one, with other bytes, so
// only the folder checks can tell them apart. Each case runs ten times on a fresh tree.
TEST(ArchivePack, AFolderSwappedForALinkMeanwhileIsNeverFollowed) {
  TempDir control;
  // Opened up together with the file below, because the filter reads it on the server's side,
  // where the account may be another one.
  chmod(control.path().c_str(), 0755);
  const std::string swapFile = control / "swap.json";
  FilterSshd sshd("sftp_swap.py", swapFile);
  ASSERT_TRUE(sshd.get().ok()) << sshd.get().error();
  const std::string links = "UNSAFE_ARCHIVE_ENTRY Folders with symbolic links or special files cannot be archived";
  const std::string changed = "UNSAFE_ARCHIVE_ENTRY A folder entry changed while archiving";
  struct Case {
    // The swap fires when a request of the given kind names path, and folder is then replaced by a
    // link to the outside folder. The expected error tells how the walk noticed: a link met by a
    // check gives the text about links, a folder that passed its check and differs at its listing
    // gives the text about a change. The first case swaps nothing and proves that the tree packs
    // under the filter.
    std::string what, request, path, folder, error;  // path and folder below the run's folder
  } cases[] = {
      {"no swap", "none", "", "", ""},
      {"root swapped before its REALPATH", "realpath", "site", "site",
       "UNSAFE_FILE Archive regular folders only; symbolic links are not followed"},
      {"root swapped between its check and its listing", "opendir", "site", "site", changed},
      {"sub-folder swapped after its parent was listed", "any", "site/sub", "site/sub", links},
      {"sub-folder swapped between its check and its listing", "opendir", "site/sub", "site/sub", changed},
      {"sub-folder swapped while its files are read", "any", "site/sub/inner.txt", "site/sub", links},
  };
  for (const auto& c : cases) {
    TransferWorld w(sshd.get());  // of its own: ten job records fit its table
    ASSERT_TRUE(w.ready());
    // Resolved, because the filter matches the paths in the requests against those in its file,
    // and a link in the temporary path would make them differ once the server has resolved it.
    const std::string base = std::filesystem::canonical(w.folder("pack-swap"));
    for (int i = 0; i < 10; ++i) {
      const std::string dir = base + "/" + std::to_string(i);
      const std::string site = dir + "/site", outside = dir + "/outside";
      for (const auto& d : {dir, site, site + "/sub", outside, outside + "/sub"}) {
        std::filesystem::create_directory(d);
        w.own(d);
      }
      w.put(site + "/big.bin", std::string(6 << 20, 'b'));
      w.put(site + "/sub/inner.txt", "inner");
      // The outside folder looks like the tree and like its sub-folder alike.
      auto copy = [&](const std::string& from, const std::string& to, char fill) {
        w.put(to, std::string(std::filesystem::file_size(from), fill));
        std::filesystem::last_write_time(to, std::filesystem::last_write_time(from));
      };
      copy(site + "/big.bin", outside + "/big.bin", 'S');
      copy(site + "/sub/inner.txt", outside + "/sub/inner.txt", 'S');
      // A link in place of site leads inner.txt to outside/sub/inner.txt, but a link in place of
      // site/sub leads it to outside/inner.txt. Both must exist, or the pack could fail on a
      // missing file instead of the check under test.
      copy(site + "/sub/inner.txt", outside + "/inner.txt", 'S');
      // The folders themselves are set 400 days back, so their times do differ from those of the
      // swapped ones. This comes after the copies, since a new entry would set a folder's time to
      // now again.
      for (const auto& d : {outside + "/sub", outside})
        std::filesystem::last_write_time(d, std::filesystem::last_write_time(d) - std::chrono::hours(24 * 400));
      writeFile(swapFile, Json{{"request", c.request}, {"path", dir + "/" + c.path}, {"folder", dir + "/" + c.folder},
                               {"target", outside}}
                              .dump());
      chmod(swapFile.c_str(), 0644);

      Json done = runJob(w, site, "pack", "site.zip");
      const std::string where = c.what + " #" + std::to_string(i);
      EXPECT_EQ(jobError(done), c.error) << where << done.dump();
      if (c.error.empty()) {
        ASSERT_EQ(done["state"], "completed") << where;
        TempDir local;
        ASSERT_EQ(downloadArchive(w, done["jobId"], local / "site.zip"), "") << where;
        const std::string content = kvtest::run({"unzip", "-p", local / "site.zip"}).out;
        EXPECT_EQ(content.find('S'), std::string::npos) << where << ": no byte from outside";
        // Without this, a zip that left the sub-folder out would pass the check for S as well.
        EXPECT_NE(content.find("inner"), std::string::npos) << where;
      } else {
        EXPECT_EQ(done["state"], "failed") << where;
        // Shows that the filter really made the swap, so that the failure cannot come from an
        // untouched tree.
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + c.folder)) << where << ": the swap was made";
      }
      EXPECT_TRUE(packZips(w.dataDir()).empty()) << where;
    }
  }
}

// The folders after the one whose files are read are listed meanwhile: the server holds back the
// opens of the first folder's files until the second folder is opened for listing, which a walk
// that lists each folder only once the one before is done never does.
TEST(ArchivePack, TheNextFoldersAreListedWhileFilesAreRead) {
  TempDir control;
  chmod(control.path().c_str(), 0755);
  const std::string holdFile = control / "hold.json";
  FilterSshd sshd("sftp_hold_opens.py", holdFile);
  ASSERT_TRUE(sshd.get().ok()) << sshd.get().error();
  TransferWorld w(sshd.get());
  ASSERT_TRUE(w.ready());
  const std::string tree = std::filesystem::canonical(w.folder("pack-ahead")).string() + "/tree";
  std::filesystem::create_directory(tree);
  w.own(tree);
  std::vector<std::string> names;
  for (int f = 0; f < 4; ++f) {
    const std::string part = "part" + std::to_string(f);
    std::filesystem::create_directory(tree + "/" + part);
    w.own(tree + "/" + part);
    names.push_back(part + "/");
    for (int i = 0; i < 20; ++i) {
      const std::string name = part + "/note" + std::to_string(i) + ".txt";
      w.put(tree + "/" + name, name + "\n");
      names.push_back(name);
    }
  }
  // Opens below part0 wait until part1 is opened for listing. A walk that had to finish part0
  // first would wait for itself and never end.
  writeFile(holdFile, Json{{"hold", tree + "/part0"}, {"until", tree + "/part1"}}.dump());
  chmod(holdFile.c_str(), 0644);

  Json begun = beginJob(w, tree, "pack", "tree.zip");
  ASSERT_TRUE(begun.contains("result")) << begun.dump();
  const std::string jobId = begun["result"]["jobId"];
  // Bounded at 60 seconds, since the failure looked for is a job that hangs. Such a job is then
  // cancelled before the assertion leaves the test.
  Json done = waitJob(w, jobId, std::chrono::seconds(60));
  if (done.value("state", "") == "working") w.call("files.archive.cancel", {{"jobId", jobId}});
  ASSERT_EQ(done.value("state", ""), "completed") << "part1 was listed only after part0's files: " << done.dump();
  TempDir local;
  ASSERT_EQ(downloadArchive(w, jobId, local / "tree.zip"), "");
  std::vector<std::string> zipped;
  std::istringstream listed(kvtest::run({"unzip", "-Z1", local / "tree.zip"}).out);
  for (std::string line; std::getline(listed, line);) zipped.push_back(line);
  std::sort(zipped.begin(), zipped.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(zipped, names);
  EXPECT_EQ(kvtest::run({"unzip", "-p", local / "tree.zip", "part3/note7.txt"}).out, "part3/note7.txt\n");
}

// Many small files around the sizes where reads are split, with larger ones between them and in
// sub-folders: the zip holds every byte, in the order of the server's listings.
TEST(ArchivePack, ManySmallAndSplitSizedFilesComeBackEqual) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string tree = w.folder("pack-many") + "/tree";
  const size_t sizes[] = {0, 1, 100, 32767, 32768, 32769, 261120, 261121, 1 << 20, (1 << 20) + 1};
  std::vector<std::string> order;  // the listing order of the walk
  for (int d = 0; d < 3; ++d) {
    const std::string sub = tree + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    w.own(sub);
    // d * 1000 + i is different for each of the 450 files, as in 2007 for s7 of d2, so exchanged
    // files cannot compare equal.
    for (int i = 0; i < 150; ++i) w.put(sub + "/s" + std::to_string(i), std::to_string(d * 1000 + i));
    // The letter moves on with k and d, so the same file differs between folders and neighbours
    // differ within one: z4 is all e in d0 and all f in d1.
    for (size_t k = 0; k < std::size(sizes); ++k)
      w.put(sub + "/z" + std::to_string(k), std::string(sizes[k], static_cast<char>('a' + k + d)));
  }
  w.own(tree);
  // Read after the last file was made, because a new entry can change a folder's order. The test
  // relies on the local iterator and the server listing one folder in the same order.
  for (const auto& top : std::filesystem::directory_iterator(tree)) {
    order.push_back(top.path().filename().string() + "/");
    for (const auto& e : std::filesystem::directory_iterator(top.path()))
      order.push_back(top.path().filename().string() + "/" + e.path().filename().string());
  }
  Json done = runJob(w, tree, "pack", "many.zip");
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["entries"], static_cast<int>(order.size()));
  TempDir local;
  ASSERT_EQ(downloadArchive(w, done["jobId"], local / "many.zip"), "");
  ASSERT_EQ(run({"unzip", "-q", local / "many.zip", "-d", local / "out"}).status, 0);
  EXPECT_EQ(run({"diff", "-r", tree, local / "out"}).status, 0);
  auto names = run({"python3", "-c",
                    "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n",
                    local / "many.zip"});
  std::string expected;
  for (const auto& n : order) expected += n + "\n";
  EXPECT_EQ(names.out, expected);
}

// Files are read ahead of the walk, but a failure is the first one in the listing's order: an
// unreadable file before a name the walk refuses fails the pack as unreadable, one after it
// leaves the refusal of the name.
TEST(ArchivePack, TheFirstFailureInListingOrderIsReported) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  for (bool before : {true, false}) {
    const std::string dir = w.folder(before ? "pack-first-unreadable" : "pack-first-name");
    for (int i = 0; i < 200; ++i) w.put(dir + "/f" + std::to_string(i), "small");
    // The refused name sits inside the listing, with a file on either side of it.
    std::vector<std::string> listed;
    std::string badName;
    // Where a new name lands in the listing is up to the file system. The loop tries bad:0, bad:1
    // and so on until the name has a file on both sides, and gives up after 50 tries.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 50);
      badName = "bad:" + std::to_string(attempt);
      const std::string bad = dir + "/" + badName;
      w.put(bad, "x");
      listed.clear();
      for (const auto& e : std::filesystem::directory_iterator(dir)) listed.push_back(e.path().string());
      const size_t at = std::find(listed.begin(), listed.end(), bad) - listed.begin();
      if (at > 0 && at + 1 < listed.size()) {
        // The listing still names a file of mode 0, but reading it fails. If the bad name stands
        // at 57, the file at 56 is closed off in the first round and the one at 58 in the second.
        chmod(listed[before ? at - 1 : at + 1].c_str(), 0);
        break;
      }
      // A try that landed at the edge is taken away, or two refused names would stand in the
      // folder.
      std::filesystem::remove(bad);
    }
    Json done = runJob(w, dir, "pack", "first.zip");
    EXPECT_EQ(jobError(done), before ? "ARCHIVE_FAILED The archive operation failed; check permissions and the server connection"
                                     : "UNSAFE_ARCHIVE_ENTRY Archive contains an unsafe path: " + badName)
        << done.dump();
    EXPECT_TRUE(packZips(w.dataDir()).empty());
  }
}

TEST(ArchivePack, EntryCountLimit) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("pack-count");
  // The files lie flat and the packed folder is not counted, so this makes exactly 10,000 entries,
  // the largest pack allowed; the one file added later tips it over.
  for (int i = 0; i < 10000; ++i) w.put(dir + "/f" + std::to_string(i), "");
  Json full = runJob(w, dir, "pack", "full.zip");
  ASSERT_EQ(full["state"], "completed") << full.dump();
  EXPECT_EQ(full["entries"], 10000);
  EXPECT_EQ(w.errorOf(w.call("files.archive.cancel", {{"jobId", full["jobId"]}})), "");
  EXPECT_EQ(w.call("files.archive.status", {{"jobId", full["jobId"]}})["result"]["state"], "cancelled");
  EXPECT_TRUE(packZips(w.dataDir()).empty()) << "a dismissed pack loses its zip";
  EXPECT_EQ(downloadArchive(w, full["jobId"], "/dev/null"), "ARCHIVE_NOT_READY The archive is not ready for downloading");

  w.put(dir + "/one-more", "");
  Json over = runJob(w, dir, "pack", "over.zip");
  EXPECT_EQ(jobError(over), "ARCHIVE_ENTRIES Archive supports up to 10,000 entries");
  EXPECT_TRUE(packZips(w.dataDir()).empty());
}

TEST(ArchivePack, AFileGrowingMeanwhileIsRefused) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("pack-grow");
  w.put(dir + "/growing", std::string(1 << 20, 'g'));
  for (int i = 0; i < 50; ++i) w.put(dir + "/other" + std::to_string(i), std::string(4096, 'o'));
  // Appends without pause until it is killed. Its log goes to another folder, since in the packed
  // one it would become an entry.
  Child writer({"sh", "-c", "while :; do printf more >> '" + dir + "/growing'; done"}, w.folder("grow-log"));
  Json done = runJob(w, dir, "pack", "grow.zip");
  writer.signal(SIGKILL);
  EXPECT_EQ(jobError(done), "ARCHIVE_CHANGED A file changed while archiving") << done.dump();
  EXPECT_TRUE(packZips(w.dataDir()).empty());
}

// Eight downloads hold every place: the pack keeps its zip until a place is free.
TEST(ArchivePack, AFullDownloadTableKeepsThePack) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("pack-limit");
  w.put(dir + "/file", "content");
  Json done = runJob(w, dir, "pack", "limit.zip");
  ASSERT_EQ(done["state"], "completed") << done.dump();
  std::vector<std::string> downloads;
  for (int i = 0; i < 8; ++i) {
    Json b = w.call("files.download.begin", {{"path", dir + "/file"}});
    ASSERT_TRUE(b.contains("result")) << b.dump();
    downloads.push_back(b["result"]["downloadId"]);
  }
  TempDir local;
  // The refusal leaves the zip with the job: archiveId and the file are still there, and the same
  // job id works once one place is free.
  EXPECT_EQ(downloadArchive(w, done["jobId"], local / "z.zip"), "TRANSFER_LIMIT Wait for another file transfer to finish");
  Json kept = w.call("files.archive.status", {{"jobId", done["jobId"]}})["result"];
  EXPECT_EQ(kept["archiveId"], done["jobId"]) << kept.dump();
  EXPECT_EQ(packZips(w.dataDir()).size(), 1u);
  w.call("files.download.cancel", {{"downloadId", downloads[0]}});
  EXPECT_EQ(downloadArchive(w, done["jobId"], local / "z.zip"), "");
  EXPECT_EQ(run({"unzip", "-t", local / "z.zip"}).status, 0);
  for (auto& id : downloads) w.call("files.download.cancel", {{"downloadId", id}});
}

TEST(ArchiveCache, StartUpRemovesLeftoverZipsOnly) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::filesystem::create_directory(data);
  chmod(data.c_str(), 0700);
  // The first two go, even the one with nothing between the dash and the suffix. The third stays,
  // as the suffix is matched in lower case only.
  for (auto& n : {".kestrelvane-archive-1.zip", ".kestrelvane-archive-.zip", ".kestrelvane-archive-1.ZIP"})
    writeFile(data + "/" + n, "zip");
  // A folder of a matching name is no leftover zip and stays.
  std::filesystem::create_directory(data + "/.kestrelvane-archive-2.zip");
  RuntimeProcess rt(data);
  ASSERT_TRUE(rt.waitReady());
  EXPECT_EQ(packZips(data), (std::vector<std::string>{".kestrelvane-archive-1.ZIP", ".kestrelvane-archive-2.zip"}));
}
