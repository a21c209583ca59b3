// The record of the extractions' working folders: what a killed run left is a stray of its own
// server's login, a running extraction's folder never is, and a record file that was changed
// by hand yields only working-folder paths.
#include "src/file_archives_workdirs.hpp"
#include "support/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kvtest::TempDir;
using Paths = std::vector<std::string>;

namespace {

const std::string kLogin = "ops@127.0.0.1:2222";
const std::string kFolder = "/home/ops/www/.kestrelvane-00112233445566778899aabb";
const std::string kOther = "/home/ops/.kestrelvane-ffeeddccbbaa998877665544";

}  // namespace

TEST(ArchiveWorkdirs, StraysAreTheRecordedFoldersNoRunningExtractionHolds) {
  TempDir tmp;
  const std::string data = tmp.path();
  kv::WorkdirRecord running;
  ASSERT_FALSE(kv::noteWorkdir(running, data, kLogin, kFolder));
  ASSERT_FALSE(kv::noteWorkdir(running, data, kLogin, kOther));
  struct stat st {};
  ASSERT_EQ(stat((tmp / std::string(kv::kWorkdirRecordFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kv::strayWorkdirs(running, data, kLogin), Paths{}) << "both are being extracted into";

  // The process was killed: the next one finds both, for that login only.
  kv::WorkdirRecord next;
  EXPECT_EQ(kv::strayWorkdirs(next, data, kLogin), (Paths{kFolder, kOther}));
  EXPECT_EQ(kv::strayWorkdirs(next, data, "ops@127.0.0.1:22"), Paths{});

  // One extraction could not remove its folder, the other committed or removed its own.
  kv::releaseWorkdir(running, data, kLogin, kFolder, false);
  kv::releaseWorkdir(running, data, kLogin, kOther, true);
  EXPECT_EQ(kv::strayWorkdirs(running, data, kLogin), Paths{kFolder});
  kv::releaseWorkdir(running, data, kLogin, kFolder, true);
  EXPECT_EQ(kv::strayWorkdirs(next, data, kLogin), Paths{});
}

TEST(ArchiveWorkdirs, AChangedRecordYieldsOnlyWorkingFolderPaths) {
  TempDir tmp;
  const std::string good = "/srv/.kestrelvane-0123456789abcdef01234567";
  struct Case {
    std::string path;
    bool taken;
  } cases[] = {
      {good, true},
      {"/etc", false},
      {"/home/ops", false},
      {"srv/.kestrelvane-0123456789abcdef01234567", false},
      {"/srv/../.kestrelvane-0123456789abcdef01234567", false},
      {"/srv//.kestrelvane-0123456789abcdef01234567", false},
      {"/srv/.kestrelvane-0123456789abcdef0123456", false},
      {"/srv/.kestrelvane-0123456789ABCDEF01234567", false},
      {"/srv/.kestrelvane-0123456789abcdef01234567/x", false},
      {"/srv/.kestrelvane-archive-1.zip", false},
  };
  std::string folders;
  for (const auto& c : cases) folders += (folders.empty() ? "" : ",") + kv::Json{{"server", kLogin}, {"path", c.path}}.dump();
  kvtest::writeFile(tmp / std::string(kv::kWorkdirRecordFile),
                    "{\"folders\":[" + folders + R"(,{"server":1,"path":"/x"},{"path":")" + good + "\"}]}");
  chmod((tmp / std::string(kv::kWorkdirRecordFile)).c_str(), 0600);
  kv::WorkdirRecord r;
  EXPECT_EQ(kv::strayWorkdirs(r, tmp.path(), kLogin), Paths{good});

  kvtest::writeFile(tmp / std::string(kv::kWorkdirRecordFile), "{\"folders\":");
  EXPECT_EQ(kv::strayWorkdirs(r, tmp.path(), kLogin), Paths{}) << "a damaged record holds nothing";
  ASSERT_FALSE(kv::noteWorkdir(r, tmp.path(), kLogin, good)) << "and is written whole again";
  kv::WorkdirRecord later;
  EXPECT_EQ(kv::strayWorkdirs(later, tmp.path(), kLogin), Paths{good});
}
