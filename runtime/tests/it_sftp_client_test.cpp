// The SFTP client over a real SSH connection to the sshd fixture: the "sftp" subsystem on an
// engine channel, the server's limits, transfers checked against the files on disk (the server is
// local), several threads on one client, and a connection that ends under a running read.
#include "src/sftp_client.hpp"
#include "src/sftp_stream.hpp"
#include "support/sftp_local.hpp"
#include "support/ssh_login.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

using namespace kvtest;
using namespace std::chrono_literals;
using kv::SftpAttrs;
using kv::SftpClient;

namespace {

// The minute starts anew at each call, so a long transfer takes no time from the step after it.
kv::Deadline soon() { return kv::deadlineIn(60s); }

// An SFTP client on a new channel of the connection.
kv::Result<std::shared_ptr<SftpClient>> openSftp(kv::SshConnection& conn, kv::SftpOptions options = {}) {
  // One deadline covers opening the channel, requesting the subsystem and starting the client, so
  // together they have 15 s.
  auto deadline = kv::deadlineIn(15s);
  auto ch = conn.openChannel(deadline);
  if (!ch) return ch.error();
  if (auto err = (*ch)->requestSubsystem("sftp", deadline)) return *err;
  return SftpClient::start(std::make_shared<kv::ChannelStream>(*ch), deadline, options);
}

// A failure comes back as text starting with "open: " or "read: ". The callers compare the whole
// string with the expected content, so a failure shows up as a mismatch.
std::string readStreamAll(SftpClient& c, const std::string& path) {
  auto h = c.open(path, kv::kSftpRead, {}, soon());
  if (!h) return "open: " + h.error().text();
  std::string out;
  // UINT64_MAX asks for everything up to the end of the file. Pieces are appended as they arrive,
  // so the later comparison also checks their order.
  auto n = c.readStream(*h, 0, UINT64_MAX, [&](std::string_view d) -> kv::Err {
    out.append(d);
    return std::nullopt;
  }, soon());
  c.close(*h, soon());
  if (!n) return "read: " + n.error().text();
  return out;
}

// A fresh folder in the login's home, as the server and this (root) process both see it.
class SftpOverSsh : public testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so it has to cope with
  // members that were not set yet.
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    auto v = login_.connectWithKey();
    ASSERT_TRUE(v) << v.error().text();
    conn_ = v->client;
    auto c = openSftp(*conn_);
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
    // The absolute form of the start folder lets one string name the same file for the server and
    // for local calls.
    auto home = client_->realpath(".", soon());
    ASSERT_TRUE(home) << home.error().text();
    dir_ = *home + "/kv-sftp-it-" + std::to_string(getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    auto err = client_->mkdir(dir_, SftpAttrs::withPermissions(0755), soon());
    ASSERT_FALSE(err) << err->error.text();
  }
  // The client goes before its connection. The error_code overload keeps remove_all from throwing
  // when the folder was never made.
  void TearDown() override {
    client_.reset();
    if (conn_) conn_->close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  SftpClient& c() { return *client_; }

  // Members are initialised in the order of declaration, so the server must stand before the login
  // built from it.
  SshdFixture& f_ = SshdFixture::shared();
  FixtureLogin login_{f_};
  std::shared_ptr<kv::SshConnection> conn_;
  std::shared_ptr<SftpClient> client_;
  std::string dir_;
};

TEST_F(SftpOverSsh, OperationsAndTransfersOnAChannel) {
  EXPECT_TRUE(c().hasExtension("posix-rename@openssh.com", "1"));
  EXPECT_TRUE(c().hasExtension("hardlink@openssh.com", "1"));
  EXPECT_EQ(c().limits().maxReadBytes, 261120u);

  // Written through the client, read from the disk.
  const std::string up = randomBytes(5 * 1024 * 1024 + 17, 7);
  // The 5,242,897 bytes are an odd number, so a transfer cut into blocks of a power of two ends
  // with a short block. The exclusive flag needs a name that does not exist yet.
  auto h = c().open(path("up"), kv::kSftpWrite | kv::kSftpCreate | kv::kSftpExclusive,
                    SftpAttrs::withPermissions(0640), soon());
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_FALSE(c().write(*h, 0, up, soon()));
  ASSERT_FALSE(c().close(*h, soon()));
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
  EXPECT_TRUE(readFile(path("up")) == up);
  struct stat st {};
  ASSERT_EQ(::stat(path("up").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam(f_.keyUser.c_str())->pw_uid);  // the login's file, not ours
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Written to the disk, read through the client.
  const std::string down = randomBytes(3 * 1024 * 1024 + 5, 8);
  writeFile(path("down"), down);
  // The file belongs to this process's user, so the login can read it only through the permission
  // for others.
  ASSERT_EQ(chmod(path("down").c_str(), 0644), 0);
  EXPECT_TRUE(readStreamAll(c(), path("down")) == down);

  auto entries = c().listDir(dir_, soon());
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> names, local;
  // Neither list is sorted or filtered: the client has to return the names in readdir's order, "."
  // and ".." included.
  for (auto& e : *entries) names.push_back(e.filename);
  DIR* d = opendir(dir_.c_str());
  while (dirent* e = readdir(d)) local.push_back(e->d_name);
  closedir(d);
  EXPECT_EQ(names, local);

  // The link keeps the first content reachable when the rename below replaces "up".
  ASSERT_FALSE(c().hardlink(path("up"), path("up-link"), soon()));
  ASSERT_FALSE(c().posixRename(path("down"), path("up"), soon()));
  EXPECT_TRUE(readFile(path("up")) == down);
  EXPECT_TRUE(readFile(path("up-link")) == up);

  auto missing = c().stat(path("missing"), soon());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.failure().noSuchFile()) << missing.error().text();
  ASSERT_FALSE(c().remove(path("up"), soon()));
  ASSERT_FALSE(c().remove(path("up-link"), soon()));
}

TEST_F(SftpOverSsh, ThreadsShareOneClient) {
  const std::string content = randomBytes(2 * 1024 * 1024 + 99, 9);
  writeFile(path("shared"), content);
  ASSERT_EQ(chmod(path("shared").c_str(), 0644), 0);
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 4; ++i) {
    // launch::async forces real threads; the default policy could run the readers one after
    // another inside get(). Each reader opens its own handle, so what they share is the client.
    readers.push_back(std::async(std::launch::async, [&] { return readStreamAll(c(), path("shared")) == content; }));
  }
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

TEST_F(SftpOverSsh, AConnectionThatEndsFailsARunningRead) {
  writeFile(path("big"), randomBytes(64 * 1024 * 1024, 10));
  ASSERT_EQ(chmod(path("big").c_str(), 0644), 0);
  auto h = c().open(path("big"), kv::kSftpRead, {}, soon());
  ASSERT_TRUE(h);
  std::promise<void> started;
  // set_value throws on a second call, so only the first piece may signal.
  bool signalled = false;
  auto read = std::async(std::launch::async, [&] {
    return c().readStream(*h, 0, UINT64_MAX, [&](std::string_view) -> kv::Err {
      if (!signalled) {
        signalled = true;
        started.set_value();
      }
      std::this_thread::sleep_for(1ms);  // slow enough that the connection ends first
      return std::nullopt;
    }, soon());
  });
  // Once a piece has arrived, the close below meets a running read and not one that has yet to
  // start.
  started.get_future().wait();
  conn_->close();
  // The read's own deadline is 60 s, so ending within 10 s shows that the close woke it.
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  auto r = read.get();
  EXPECT_FALSE(r);
  EXPECT_FALSE(c().stat(dir_, kv::deadlineIn(5s)));
}

TEST(SftpOverSshVariants, ASubsystemThatExitsAtOnceFailsTheStart) {
  // The command exits without speaking SFTP. The exact text expected below tells a noticed close
  // from a deadline that ran out.
  SshdFixture f("Subsystem sftp /bin/false");
  ASSERT_TRUE(f.ok()) << f.error();
  FixtureLogin login(f);
  auto v = login.connectWithKey();
  ASSERT_TRUE(v) << v.error().text();
  auto c = openSftp(*v->client);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "SFTP server closed the connection");
  v->client->close();
}

}  // namespace
