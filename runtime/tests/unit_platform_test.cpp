#include "platform/identity.hpp"
#include "platform/private_fs.hpp"
#include "platform/temp_name.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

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
      {tmp / "link", "private storage must not be a symbolic link"},
      {tmp / "file", "private storage must not be a symbolic link"},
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

namespace {

// One expected outcome of a whole-file read.
struct ReadCase {
  std::string path;
  kv::FileReadRule rule;
  kv::FileCheck failed;
  std::string error;  // empty: the read succeeds
};

}  // namespace

TEST(ReadLocalFile, ReadsWholeRegularFilesWithinTheRule) {
  TempDir tmp;
  kvtest::writeFile(tmp / "f", "0123456789");
  kvtest::writeFile(tmp / "empty", "");
  kvtest::writeFile(tmp / "foreign", "x");
  ASSERT_EQ(chown((tmp / "foreign").c_str(), 65534, 65534), 0);
  symlink((tmp / "f").c_str(), (tmp / "link").c_str());
  mkfifo((tmp / "fifo").c_str(), 0600);
  const kv::FileReadRule strict{10, false, true};
  const kv::FileReadRule follow{10, true, true};
  const kv::FileReadRule anyOwner{10, false, false};
  using kv::FileCheck;
  ReadCase cases[] = {
      {tmp / "f", strict, FileCheck::kNone, ""},
      {tmp / "empty", strict, FileCheck::kNone, ""},
      {tmp / "f", {9, false, true}, FileCheck::kTooLarge, tmp / "f" + " is larger than 9 bytes"},
      {tmp / "missing", strict, FileCheck::kMissing, "open " + tmp / "missing" + ": No such file or directory"},
      {tmp / "link", strict, FileCheck::kLink, "private storage must not be a symbolic link"},
      {tmp / "link", follow, FileCheck::kNone, ""},
      {tmp / "foreign", strict, FileCheck::kOtherOwner, "private storage must belong to the current user"},
      {tmp / "foreign", anyOwner, FileCheck::kNone, ""},
      {tmp.path(), strict, FileCheck::kNotRegular, "not a regular local file"},
      {tmp / "fifo", strict, FileCheck::kNotRegular, "not a regular local file"},
      {"/dev/null", follow, FileCheck::kNotRegular, "not a regular local file"},
  };
  for (auto& c : cases) {
    auto r = kv::readLocalFile(c.path, c.rule);
    EXPECT_EQ(r.failed, c.failed) << c.path;
    EXPECT_EQ(errorText(r.error), c.error) << c.path;
    if (r.ok()) {
      EXPECT_EQ(r.value, kvtest::readFile(c.path)) << c.path;
    } else {
      EXPECT_TRUE(r.value.empty()) << c.path;
    }
    // The mapped form keeps every check and text of the read.
    auto m = kv::mapLocalFile(c.path, c.rule);
    EXPECT_EQ(m.failed, c.failed) << c.path;
    EXPECT_EQ(errorText(m.error), c.error) << c.path;
    EXPECT_EQ(std::string(m.value.view()), r.value) << c.path;
  }
}

TEST(ReadLocalFile, GrowsPastTheStatedSizeUpToTheLimit) {
  // /proc files claim size 0: the read grows its buffer, and the limit still counts.
  auto whole = kv::readLocalFile("/proc/self/smaps", {16 << 20, false, true});
  ASSERT_TRUE(whole.ok()) << errorText(whole.error);
  EXPECT_NE(whole.value.find("\nRss:"), std::string::npos);
  EXPECT_GT(whole.value.size(), 3 * 4096u) << "several growth steps were taken";
  auto cut = kv::readLocalFile("/proc/self/smaps", {64, false, true});
  EXPECT_EQ(cut.failed, kv::FileCheck::kTooLarge);
}

TEST(ReadLocalFile, AFailedReadIsToldApartFromAFailedOpen) {
  // /proc/self/mem opens as a regular file of ours, and reading it at offset 0 fails (EIO).
  auto r = kv::readLocalFile("/proc/self/mem", {1 << 20, false, true});
  EXPECT_EQ(r.failed, kv::FileCheck::kRead);
  EXPECT_EQ(errorText(r.error), "read /proc/self/mem: Input/output error");
  TempDir tmp;
  kvtest::writeFile(tmp / "file", "x");
  EXPECT_EQ(kv::readLocalFile(tmp / "file/f", {1, false, true}).failed, kv::FileCheck::kSystem)
      << "an open that fails (ENOTDIR) is not a read error";
}

namespace {
volatile sig_atomic_t alarmsSeen = 0;
void countAlarm(int) { alarmsSeen = alarmsSeen + 1; }
}  // namespace

TEST(WriteAll, DeliversEveryByteThroughShortWritesAndInterruptions) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  kv::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);

  // A timer interrupts the blocked writer every millisecond (no SA_RESTART); the slow reader
  // keeps the pipe full so that writes are short or interrupted.
  struct sigaction sa {}, old {};
  sa.sa_handler = countAlarm;
  sigaction(SIGALRM, &sa, &old);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() % (256 << 10) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  itimerval tick{{0, 1000}, {0, 1000}}, off{};
  alarmsSeen = 0;
  setitimer(ITIMER_REAL, &tick, nullptr);
  int rc = kv::writeAll(writeEnd.get(), bytes);
  setitimer(ITIMER_REAL, &off, nullptr);
  int alarms = alarmsSeen;
  sigaction(SIGALRM, &old, nullptr);
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GT(alarms, 10) << "the writer was interrupted while it wrote";
  EXPECT_TRUE(got == bytes) << "got " << got.size() << " of " << bytes.size() << " bytes";

  EXPECT_EQ(kv::writeAll(readEnd.get(), "x"), EBADF) << "a failed write reports its errno";
  EXPECT_EQ(kv::writeAll(-1, ""), 0) << "nothing to write is no write";
}

TEST(CreatePrivateFile, CreatesNewFilesPrivatelyAndNeverReplaces) {
  TempDir tmp;
  mode_t oldMask = umask(0);
  auto made = kv::createPrivateFile(tmp / "new");
  umask(oldMask);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(modeOf(tmp / "new"), 0600u) << "the mode does not depend on the umask";
  umask(0777);
  auto masked = kv::createPrivateFile(tmp / "masked");
  umask(oldMask);
  ASSERT_TRUE(masked.ok()) << masked.error().text();
  EXPECT_EQ(modeOf(tmp / "masked"), 0600u);

  kvtest::writeFile(tmp / "old", "keep");
  symlink((tmp / "target").c_str(), (tmp / "link").c_str());
  struct Case { std::string path; } cases[] = {{tmp / "old"}, {tmp / "link"}};
  for (auto& c : cases) {
    auto r = kv::createPrivateFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text(), "create " + c.path + ": File exists");
  }
  EXPECT_EQ(kvtest::readFile(tmp / "old"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp / "target")) << "a link is never followed to create its target";
}

TEST(ReplacePrivateFile, ReplacesWholeFilesPrivatelyAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  kvtest::writeFile(path, "old and longer");
  chmod(path.c_str(), 0644);
  mode_t oldMask = umask(0777);
  auto r = kv::replacePrivateFile(path, "new", ".t-");
  umask(oldMask);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(kvtest::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u) << "the new file is private whatever the umask and the old file's mode";
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"settings.json"});

  // A folder in the file's place: the rename fails, nothing is replaced, no temporary is left.
  mkdir((tmp / "folder").c_str(), 0700);
  auto refused = kv::replacePrivateFile(tmp / "folder", "x", ".t-");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failed, kv::ReplaceCheck::kNotReplaced);
  EXPECT_EQ(refused.error->text().rfind("rename " + tmp.path() + "/.t-", 0), 0u) << refused.error->text();
  EXPECT_NE(refused.error->text().find(tmp / "folder" + ": Is a directory"), std::string::npos) << refused.error->text();
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"folder", "settings.json"}));

  auto missing = kv::replacePrivateFile(tmp / "no-such-folder/f", "x", ".t-");
  EXPECT_EQ(missing.failed, kv::ReplaceCheck::kNotReplaced);
  EXPECT_EQ(missing.error->text().rfind("create " + tmp.path() + "/no-such-folder/.t-", 0), 0u) << missing.error->text();
}

TEST(RandomTempSuffix, DrawsEveryCharacterOfTheAlphabetAlike) {
  for (auto alphabet : {kv::kTempDigits, kv::kTempLettersAndDigits}) {
    const size_t perChar = 2000;
    std::string drawn = kv::randomTempSuffix(alphabet, perChar * alphabet.size());
    ASSERT_EQ(drawn.size(), perChar * alphabet.size());
    for (char c : alphabet) {
      // Within 10 %: a plain modulo of the random bytes puts 8 of the 62 letters and digits 25 % above
      // the rest.
      auto n = static_cast<size_t>(std::count(drawn.begin(), drawn.end(), c));
      EXPECT_GT(n, perChar * 9 / 10) << c;
      EXPECT_LT(n, perChar * 11 / 10) << c;
    }
    EXPECT_EQ(drawn.find_first_not_of(alphabet), std::string::npos);
  }
  EXPECT_NE(kv::randomTempSuffix(kv::kTempLettersAndDigits, 6), kv::randomTempSuffix(kv::kTempLettersAndDigits, 6));
}

TEST(CheckDataDirLocation, RefusesTheRootTheHomeAndFoldersAboveIt) {
  TempDir tmp;
  const std::string home = tmp / "home/user";
  std::filesystem::create_directories(home);
  symlink(home.c_str(), (tmp / "to-home").c_str());
  symlink("/", (tmp / "to-root").c_str());
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  struct passwd* pw = getpwuid(getuid());
  const std::string account = pw && pw->pw_dir ? pw->pw_dir : "/root";

  const std::string refused = "data-dir must be a folder of its own, not the root folder, the home folder or a folder that holds it: ";
  struct Case { std::string dir; std::string error; } cases[] = {
      {"/", refused + "/"},
      {"//", refused + "//"},
      {home, refused + home},
      {home + "/", refused + home + "/"},
      {tmp / "home", refused + tmp / "home"},
      {tmp.path(), refused + tmp.path()},
      {tmp / "to-home", refused + tmp / "to-home"},
      {tmp / "to-root", refused + tmp / "to-root"},
      {account, refused + account},
      {home + "/../x", "data-dir must not contain . or .. elements: " + home + "/../x"},
      {"/nonexistent-kv/..", "data-dir must not contain . or .. elements: /nonexistent-kv/.."},
      {tmp / "home/./user", "data-dir must not contain . or .. elements: " + tmp / "home/./user"},
      {home + "/.local/share/app", ""},
      {tmp / "home/user2", ""} /* a sibling whose name starts with the home's */,
      {tmp / "to-home/data", ""},
      {tmp / "to-root/nonexistent-kv/data", ""},
      {"/nonexistent-kv/a/b", ""},
  };
  for (auto& c : cases) EXPECT_EQ(errorText(kv::checkDataDirLocation(c.dir)), c.error) << c.dir;
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");
}
