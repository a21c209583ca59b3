// The updater's status record, settings file, commands that need no network, and feed reading.
#include "desktop/core/app_state.hpp"
#include "desktop/src/updater_commands.hpp"
#include "desktop/src/updater_flow.hpp"
#include "desktop/tests/support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kv::desktop {
namespace {

// Exercises the updater's local state without contacting a server. Each fixture test gets its own
// temporary folder, from which makeUpdateState reads the saved settings and into which
// update_configure writes them. The commands act on the AppState, and the fake shell's callback
// collects the events they send, so a test can compare the reply, the file and the announced
// status. The two table tests need no folder: they pass text straight to parseUpdateSettings and
// readUpdateFeed.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// readdir gives no fixed order, so compare the result directly just for folders with a single
// entry, as the tests here do. A folder that cannot be opened yields an empty list.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Updates are switched off by a well-formed document with a single boolean false, either under its
// key or as the one element of an array. Other input falls back to true, including a repeated key
// with equal values, trailing text, a cut-off object and a leading byte order mark.
TEST(UpdaterSettings, ReadTable) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"automatic":false})", false},
      {" \t\r\n{\"automatic\" : false}\n ", false},
      {R"({"automatic":false,"other":1})", false},
      {R"({"other":[1,{"a":2}],"automatic":false})", false},
      {R"([false])", false},
      {R"({"automatic":true})", true},
      {R"({"automatic":"false"})", true},
      {R"({})", true},
      {R"({"automatic":false,"automatic":false})", true},
      {R"([false,false])", true},
      {R"([])", true},
      {R"(false)", true},
      {R"({"automatic":false} x)", true},
      {R"({"automatic":false)", true},
      {"\xEF\xBB\xBF{\"automatic\":false}", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUpdateSettings(c.text), c.want) << c.text;
}

class UpdaterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-updates-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }

  void write(const std::string& text) { std::ofstream(dir_ + "/desktop-updates.json", std::ios::binary) << text; }
  std::string dir_;
};

// The file is read when the state is made, so each write is followed by a new makeUpdateState.
TEST_F(UpdaterStateTest, FileReadRulesAtStart) {
  UpdaterConfig config{"127.0.0.1", "", "", "0.1.19"};
  EXPECT_TRUE(makeUpdateState(dir_, config)->status.automatic);  // no file
  write(R"({"automatic":false})");
  EXPECT_FALSE(makeUpdateState(dir_, config)->status.automatic);
  // The JSON text is 19 bytes, and trailing spaces are legal, so size alone decides: 19 + 4077 =
  // 4096 bytes is ignored and the default true returns, while 4095 bytes is still read.
  write(R"({"automatic":false})" + std::string(4096 - 19, ' '));  // 4096 bytes
  EXPECT_TRUE(makeUpdateState(dir_, config)->status.automatic);
  write(R"({"automatic":false})" + std::string(4095 - 19, ' '));
  EXPECT_FALSE(makeUpdateState(dir_, config)->status.automatic);
}

TEST_F(UpdaterStateTest, FreshStatusAndNotesCut) {
  auto s = makeUpdateState(dir_, {"127.0.0.1", "", "", "0.1.19"});
  EXPECT_EQ(s->status.toJson().dump(), R"({"state":"idle","currentVersion":"0.1.19","automatic":true,"downloadedBytes":0})");
  std::string notes;
  // Each letter takes two bytes in UTF-8, so the notes hold 18000 bytes. The cut leaves 16000,
  // which is 8000 whole characters: the limit counts characters, not bytes.
  for (int i = 0; i < 9000; ++i) notes += "ж";
  std::string cut = firstChars(notes, kReleaseNotesChars);
  EXPECT_EQ(cut.size(), 16000u);
  // The four-byte emoji counts as one character. The literal is split before "b" because a hex
  // escape would otherwise take that letter as another digit.
  EXPECT_EQ(firstChars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
  // Optional fields enter the JSON once they are set: the fresh status above has no checkedAt,
  // totalBytes or error.
  UpdateStatus st;
  st.currentVersion = "0.1.19";
  st.state = "error";
  st.checkedAt = 5;
  st.totalBytes = 7;
  st.error = update_error::kURL;
  EXPECT_EQ(st.toJson().dump(),
            R"({"state":"error","currentVersion":"0.1.19","automatic":true,"checkedAt":5,"downloadedBytes":0,)"
            R"("totalBytes":7,"error":{"code":"UPDATE_URL","message":"Адрес обновления не принадлежит Harrowmerle"}})");
}

TEST_F(UpdaterStateTest, ConfigureWritesExactlyOrFailsLeavingEverything) {
  std::vector<Json> lines;
  std::mutex mu;
  FakeShell shell([&](const Json& v) {
    std::lock_guard lock(mu);
    lines.push_back(v);
  });
  Scheduler scheduler;
  AppState app{shell, scheduler, nullptr, {}};
  app.updates = makeUpdateState(dir_, {"127.0.0.1", "", "", "0.1.19"});

  auto r = update_configure(app, false);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["automatic"], false);
  EXPECT_EQ(readFile(dir_ + "/desktop-updates.json"), R"({"automatic":false})");
  // The settings file is the sole entry, so a successful save leaves no temporary file beside it.
  EXPECT_EQ(folderNames(dir_), std::vector<std::string>{"desktop-updates.json"});
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/desktop-updates.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The block releases the mutex before the next update_configure, whose callback may need the
    // same non-recursive lock.
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], kUpdateStatusEvent);
    EXPECT_EQ(lines[0]["payload"]["automatic"], false);
    lines.clear();
  }

  // A folder where the file should be: the rename fails, nothing is left, nothing changes.
  ASSERT_EQ(unlink((dir_ + "/desktop-updates.json").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/desktop-updates.json").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/desktop-updates.json/x").c_str(), 0700), 0);
  r = update_configure(app, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"code":"UPDATE_SETTINGS","message":"Не удалось сохранить настройки обновлений"})");
  // The refused change to true is not kept in memory either: the status still has the false saved
  // by the first call.
  EXPECT_EQ(update_status(app).value["automatic"], false);
  EXPECT_EQ(folderNames(dir_), std::vector<std::string>{"desktop-updates.json"});
  scheduler.drain();
  std::lock_guard lock(mu);
  EXPECT_TRUE(lines.empty());
}

// The state is checked first, then the release, then the package. A state other than "ready" gives
// kNotDownloaded, "ready" without a release gives kNotChecked, and a release without a downloaded
// package gives kNotDownloaded again.
TEST_F(UpdaterStateTest, InstallRefusesWithoutAReadyPackage) {
  FakeShell shell([](const Json&) {});
  Scheduler scheduler;
  AppState app{shell, scheduler, nullptr, {}};
  app.updates = makeUpdateState(dir_, {"127.0.0.1", "", "", "0.1.19"});
  EXPECT_EQ(update_install(app).value, commandErrorValue(update_error::kNotDownloaded));
  app.updates->status.state = "ready";
  EXPECT_EQ(update_install(app).value, commandErrorValue(update_error::kNotChecked));
  app.updates->release = UpdateRelease{};
  EXPECT_EQ(update_install(app).value, commandErrorValue(update_error::kNotDownloaded));
  // A download with no release held changes nothing.
  app.updates->status.state = "idle";
  app.updates->release.reset();
  EXPECT_EQ(update_download(app).value["state"], "idle");
}

TEST(UpdaterFeed, ReadTable) {
  const UpdaterConfig config{"updates.example.test", "", "", "0.1.19"};
  const std::string entry = R"("downloads":{"linux-x86_64":{"url":"u","signature":"s"}})";
  // The variant's index stands for the outcome: 0 when the feed names the running version, 1 for a
  // FeedRelease, 2 for a feed that cannot be used.
  auto kind = [&](const std::string& body) { return readUpdateFeed(config, body).index(); };
  EXPECT_EQ(kind(R"({"version":"0.2.0",)" + entry + "}"), 1u);
  EXPECT_EQ(kind(R"({"version":"0.1.19",)" + entry + "}"), 0u);
  // The running version needs no download entry, while 0.2.0 without one is an unusable feed.
  EXPECT_EQ(kind(R"({"version":"0.1.19"})"), 0u);
  EXPECT_EQ(kind(R"({"version":"0.2.0-beta.1",)" + entry + "}"), 1u);  // refused by the release rules
  // Reading does not judge the version text, so even "junk" comes out as a release and is left to
  // validateRelease.
  EXPECT_EQ(kind(R"({"version":"junk",)" + entry + "}"), 1u);
  EXPECT_EQ(kind(R"({"version":"0.2.0"})"), 2u);
  // An entry for another platform does not help: this test expects the linux-x86_64 one.
  EXPECT_EQ(kind(R"({"version":"0.2.0","downloads":{"windows-x86_64":{"url":"u","signature":"s"}}})"), 2u);
  EXPECT_EQ(kind(R"({"version":2,)" + entry + "}"), 2u);
  EXPECT_EQ(kind(R"({"version":"0.2.0","notes":5,)" + entry + "}"), 2u);
  EXPECT_EQ(kind("not json"), 2u);
  auto r = std::get<FeedRelease>(readUpdateFeed(config, R"({"version":"0.2.0","notes":"n",)" + entry + "}"));
  EXPECT_EQ(r.notes, "n");
  EXPECT_EQ(r.url, "u");
  EXPECT_EQ(r.signature, "s");
}

}  // namespace
}  // namespace kv::desktop
