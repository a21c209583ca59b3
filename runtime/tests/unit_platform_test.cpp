#include "platform/identity.hpp"
#include "platform/private_fs.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

using kvtest::TempDir;

namespace {

std::string errorText(const kv::Err& e) { return e ? e->text() : ""; }
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ValidateEndpoint, AcceptsOnlyTheUsersOwnSocket) {
  const std::string own = *kv::defaultEndpoint();
  const std::string other = kv::socketBaseDir() + "/Kestrelvane-" + std::to_string(getuid() + 1);
  std::string longest = own + "-";
  longest += std::string(kv::kMaxEndpointBytes - longest.size(), 'a');
  struct Case { std::string path; std::string error; } cases[] = {
      {own, ""}, {own + "-dev", ""}, {own + "-", ""}, {longest, ""},
      {longest + "a", "runtime pipe must belong to the current user"},
      {own + "-a.b", "invalid runtime pipe suffix"},
      {own + "-a_b", "invalid runtime pipe suffix"},
      {own + "-\xD0\xB6", "invalid runtime pipe suffix"},
      {own + "x", "runtime pipe must belong to the current user"},
      {other, "runtime pipe must belong to the current user"},
      {"/tmp/Kestrelvane-" + std::to_string(getuid()), "runtime pipe must belong to the current user"},
  };
  for (auto& c : cases) EXPECT_EQ(errorText(kv::ValidateEndpoint(c.path)), c.error) << c.path;
  EXPECT_EQ(own, kv::socketBaseDir() + "/Kestrelvane-" + std::to_string(getuid()));
}

TEST(EnsurePrivateDir, CreatesMissingFoldersPrivatelyAndRefusesLinksAndFiles) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  ASSERT_EQ(errorText(kv::EnsurePrivateDir(tmp / "b/c/d")), "");
  EXPECT_EQ(modeOf(tmp / "b"), 0700u);
  EXPECT_EQ(modeOf(tmp / "b/c/d"), 0700u);
  EXPECT_EQ(modeOf(tmp.path()), 0755u) << "existing ancestors are left alone";
  chmod((tmp / "b/c/d").c_str(), 0755);
  ASSERT_EQ(errorText(kv::EnsurePrivateDir(tmp / "b/c/d")), "");
  EXPECT_EQ(modeOf(tmp / "b/c/d"), 0700u) << "an existing folder is made private again";

  symlink((tmp / "b").c_str(), (tmp / "link").c_str());
  kvtest::writeFile(tmp / "file", "x");
  struct Case { std::string path; std::string error; } cases[] = {
      {tmp / "link", "private storage must not be a reparse point"},
      {tmp / "file", "private storage must not be a reparse point"},
      {"relative/dir", "private data directory must be absolute"},
  };
  for (auto& c : cases) EXPECT_EQ(errorText(kv::EnsurePrivateDir(c.path)), c.error) << c.path;
}

TEST(OpenRegular, OpensOnlyRegularFiles) {
  TempDir tmp;
  kvtest::writeFile(tmp / "f", "data");
  symlink((tmp / "f").c_str(), (tmp / "l").c_str());
  mkfifo((tmp / "fifo").c_str(), 0600);
  struct Case { std::string path; bool refuseLinks; bool ok; } cases[] = {
      {tmp / "f", true, true}, {tmp / "l", false, true}, {tmp / "l", true, false},
      {tmp.path(), false, false}, {"/dev/null", false, false}, {tmp / "fifo", false, false},
  };
  for (auto& c : cases) {
    auto r = kv::OpenRegular(c.path, c.refuseLinks);
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "not a regular local file") << c.path;
    }
  }
  EXPECT_FALSE(kv::OpenRegular(tmp / "missing", false).ok());
}

TEST(LockDataDir, OneHolderAtATime) {
  TempDir tmp;
  auto first = kv::LockDataDir(tmp.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(modeOf(tmp / "runtime.lock"), 0600u);
  auto second = kv::LockDataDir(tmp.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "a Kestrelvane runtime already owns this data directory");
  first->reset();
  EXPECT_TRUE(kv::LockDataDir(tmp.path()).ok()) << "the lock goes with the open file";
}

TEST(RemoveFile, RemovesAndLeavesNoRetiredFile) {
  TempDir tmp;
  kvtest::writeFile(tmp / "victim", "x");
  EXPECT_EQ(errorText(kv::RemoveFile(tmp / "victim")), "");
  EXPECT_TRUE(listDir(tmp.path()).empty());
  EXPECT_NE(errorText(kv::RemoveFile(tmp / "missing")), "");
  EXPECT_TRUE(listDir(tmp.path()).empty()) << "a failed removal leaves no .retired- file";
}

TEST(ParentDir, CutsTheLastElement) {
  struct Case { std::string in, out; } cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "."}, {"/a//b", "/a"},
  };
  for (auto& c : cases) EXPECT_EQ(kv::parentDir(c.in), c.out) << c.in;
}
