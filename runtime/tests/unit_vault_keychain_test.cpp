#include "src/vault_helper_process.hpp"
#include "src/vault_keychain.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace kv;
namespace fs = std::filesystem;

TEST(VaultHelperPath, ParentOfABinariesFolder) {
  struct Case {
    std::string executable, helper;
  } cases[] = {
      {"/opt/app/binaries/kestrelvane-runtime", "/opt/app/kestrelvane-desktop"},
      {"/opt/app/Binaries/kestrelvane-runtime", "/opt/app/kestrelvane-desktop"},
      {"/opt/app/BINARIES/x", "/opt/app/kestrelvane-desktop"},
      {"/opt/app/binarie\xC5\xBF/x", "/opt/app/kestrelvane-desktop"},  // long s folds to s
      {"/binaries/kestrelvane-runtime", "/kestrelvane-desktop"},
      {"/opt/app/bin/kestrelvane-runtime", ""},
      {"/opt/app/binaries2/kestrelvane-runtime", ""},
      {"/opt/app/binaries.old/kestrelvane-runtime", ""},
      {"/opt/app/binarie/kestrelvane-runtime", ""},
      {"/opt/app/binaries/sub/kestrelvane-runtime", ""},
      {"/opt/app/kestrelvane-runtime", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultHelperPath(c.executable), c.helper) << c.executable;
}

// The provider resolves links in the runtime's path, then wants a regular file (links followed)
// where the desktop program belongs.
TEST(VaultKeychainFor, FindsTheDesktopProgramBesideBinaries) {
  kvtest::TempDir tmp;
  const std::string app = tmp / "App";
  fs::create_directories(app + "/Binaries");
  fs::create_directories(tmp / "elsewhere");
  kvtest::writeFile(app + "/Binaries/kestrelvane-runtime", "runtime");
  kvtest::writeFile(tmp / "elsewhere/kestrelvane-runtime", "runtime");
  kvtest::writeFile(tmp / "kestrelvane-desktop", "not beside any binaries folder");
  const std::string runtime = app + "/Binaries/kestrelvane-runtime";
  const std::string helper = app + "/kestrelvane-desktop";

  EXPECT_EQ(vaultKeychainFor(runtime), nullptr) << "no desktop program yet";
  fs::create_directory(helper);
  EXPECT_EQ(vaultKeychainFor(runtime), nullptr) << "a folder in its place";
  fs::remove(helper);
  fs::create_symlink(tmp / "missing", helper);
  EXPECT_EQ(vaultKeychainFor(runtime), nullptr) << "a dangling link";
  fs::remove(helper);
  fs::create_symlink(tmp / "kestrelvane-desktop", helper);
  ASSERT_NE(vaultKeychainFor(runtime), nullptr) << "a link to a regular file";
  fs::remove(helper);
  kvtest::writeFile(helper, "desktop");
  auto found = vaultKeychainFor(runtime);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, fs::canonical(helper).string());

  fs::create_symlink(runtime, tmp / "runtime-link");
  ASSERT_NE(vaultKeychainFor(tmp / "runtime-link"), nullptr) << "a link into Binaries is resolved";
  fs::create_symlink(tmp / "elsewhere/kestrelvane-runtime", app + "/Binaries/linked-runtime");
  EXPECT_EQ(vaultKeychainFor(app + "/Binaries/linked-runtime"), nullptr) << "a link out of Binaries";
  EXPECT_EQ(vaultKeychainFor(tmp / "elsewhere/kestrelvane-runtime"), nullptr);
  EXPECT_EQ(vaultKeychainFor(tmp / "nothing-here"), nullptr);
  // This test program lives in no binaries folder.
  EXPECT_EQ(defaultVaultKeyProvider(), nullptr);
}

TEST(BoundedVaultOutput, HoldsAtMost16384Bytes) {
  boundedVaultOutput out;
  ASSERT_TRUE(out.Write(std::string(16000, 'a')));
  EXPECT_EQ(*out.Write(std::string(384, 'b')), 384u);
  EXPECT_FALSE(out.overflow);
  auto refused = out.Write("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "keychain response limit");
  EXPECT_TRUE(out.overflow);
  EXPECT_EQ(out.view().size(), 16384u);
  EXPECT_EQ(out.view().back(), 'b');

  boundedVaultOutput whole;
  EXPECT_FALSE(whole.Write(std::string(16385, 'a'))) << "a single write beyond the bound takes nothing";
  EXPECT_TRUE(whole.overflow);
  EXPECT_TRUE(whole.view().empty());
}
