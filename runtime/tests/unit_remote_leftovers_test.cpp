// The record of what extractions and uploads make on a server: what a killed run left is a stray
// of its own server's login, what this process holds never is, and a record file that was changed
// by hand yields only working-folder and upload-temporary paths.
#include "src/remote_leftovers.hpp"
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

TEST(RemoteLeftovers, StraysAreTheRecordedPathsNoRunningWorkHolds) {
  TempDir tmp;
  const std::string data = tmp.path();
  kv::RemoteLeftoverRecord running;
  ASSERT_FALSE(kv::noteRemoteLeftover(running, data, kLogin, kFolder));
  ASSERT_FALSE(kv::noteRemoteLeftover(running, data, kLogin, kOther));
  struct stat st {};
  ASSERT_EQ(stat((tmp / std::string(kv::kRemoteLeftoverRecordFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kv::strayRemoteLeftovers(running, data, kLogin), Paths{}) << "both are being extracted into";

  // The process was killed: the next one finds both, for that login only.
  kv::RemoteLeftoverRecord next;
  EXPECT_EQ(kv::strayRemoteLeftovers(next, data, kLogin), (Paths{kFolder, kOther}));
  EXPECT_EQ(kv::strayRemoteLeftovers(next, data, "ops@127.0.0.1:22"), Paths{});

  // One extraction could not remove its folder, the other committed or removed its own.
  kv::releaseRemoteLeftover(running, data, kLogin, kFolder, false);
  kv::releaseRemoteLeftover(running, data, kLogin, kOther, true);
  EXPECT_EQ(kv::strayRemoteLeftovers(running, data, kLogin), Paths{kFolder});
  kv::releaseRemoteLeftover(running, data, kLogin, kFolder, true);
  EXPECT_EQ(kv::strayRemoteLeftovers(next, data, kLogin), Paths{});
}

TEST(RemoteLeftovers, AChangedRecordYieldsOnlyPathsOfOurOwnMaking) {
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
      {"/srv/.kestrelvane-upload-0123456789abcdef01234567", true},
      {"/srv/.kestrelvane-upload-0123456789abcdef0123456", false},
  };
  std::string entries;
  Paths taken;
  for (const auto& c : cases) {
    entries += (entries.empty() ? "" : ",") + kv::Json{{"server", kLogin}, {"path", c.path}}.dump();
    if (c.taken) taken.push_back(c.path);
  }
  kvtest::writeFile(tmp / std::string(kv::kRemoteLeftoverRecordFile),
                    "{\"paths\":[" + entries + R"(,{"server":1,"path":"/x"},{"path":")" + good + "\"}]}");
  chmod((tmp / std::string(kv::kRemoteLeftoverRecordFile)).c_str(), 0600);
  kv::RemoteLeftoverRecord r;
  EXPECT_EQ(kv::strayRemoteLeftovers(r, tmp.path(), kLogin), taken);

  kvtest::writeFile(tmp / std::string(kv::kRemoteLeftoverRecordFile), "{\"paths\":");
  EXPECT_EQ(kv::strayRemoteLeftovers(r, tmp.path(), kLogin), Paths{}) << "a damaged record holds nothing";
  ASSERT_FALSE(kv::noteRemoteLeftover(r, tmp.path(), kLogin, good)) << "and is written whole again";
  kv::RemoteLeftoverRecord later;
  EXPECT_EQ(kv::strayRemoteLeftovers(later, tmp.path(), kLogin), Paths{good});
}
