// Refusals that say their cause, against real servers: a server that refuses another channel on
// the connection (OpenSSH's MaxSessions), a login whose shell start-up file prints text before the
// SFTP stream, a download whose server stops answering, and logins that the SSH library refuses
// by its own rules. A row is a server kind, where the cause can arise on it.
#include "support/archive_jobs.hpp"
#include "support/dropbear_fixture.hpp"
#include "support/process_tree.hpp"
#include "support/server_kinds.hpp"
#include "support/ssh_login.hpp"
#include "support/transfer_world.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

using namespace kvtest;
using kv::Json;

namespace {

const std::string kRefused =
    "SSH server refused another channel on this connection: it allows only so many at once; this clears when a "
    "transfer ends";

// Begins a download of `path`; its id, or "" when it was refused.
std::string beginDownload(TransferWorld& w, const std::string& path) {
  Json b = w.call("files.download.begin", {{"path", path}});
  return b.contains("result") ? b["result"]["downloadId"].get<std::string>() : "";
}

// Servers that keep at most 3 channels open on one connection. dropbear's limit is built into
// the program (far above what a test opens), so it has no row here.
class ChannelLimit : public testing::TestWithParam<ServerKind> {};

TEST_P(ChannelLimit, ARefusedChannelIsNamedInEachActionsTerms) {
  auto server = GetParam().start();
  ASSERT_TRUE(server->ok()) << server->error();
  TransferWorld w(*server);
  ASSERT_TRUE(w.ready());  // the terminal: one channel
  const std::string dir = w.folder("channel-limit");
  w.put(dir + "/data.bin", std::string(600000, 'd'));
  std::filesystem::create_directory(dir + "/site");
  w.own(dir + "/site");
  w.put(dir + "/site/a.txt", "a");
  // Two downloads hold a channel each: the server takes no other one.
  const std::string first = beginDownload(w, dir + "/data.bin");
  const std::string second = beginDownload(w, dir + "/data.bin");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  EXPECT_EQ(w.errorOf(w.call("files.list", {{"path", dir}})), "RUNTIME_ERROR " + kRefused);
  Json third = w.call("files.download.begin", {{"path", dir + "/data.bin"}});
  EXPECT_EQ(w.errorOf(third), "RUNTIME_ERROR " + kRefused);
  Json pack = runJob(w, dir + "/site", "pack");
  EXPECT_EQ(jobError(pack),
            "ARCHIVE_FAILED The archive operation failed; check permissions and the server connection: " + kRefused);
  Json op = w.call("operation.run", {{"command", "true"}});
  ASSERT_TRUE(op.contains("result")) << op.dump();
  Json ran = w.c().waitOperation(op["result"]["id"]);
  EXPECT_EQ(ran.value("status", ""), "failed") << ran.dump();
  EXPECT_EQ(ran.value("error", ""), "Remote command failed: " + kRefused);

  // It clears when a transfer ends.
  EXPECT_TRUE(w.call("files.download.cancel", {{"downloadId", first}}).contains("result"));
  Json listed;
  EXPECT_TRUE(waitFor([&] { return (listed = w.call("files.list", {{"path", dir}})).contains("result"); },
                      std::chrono::seconds(30)))
      << listed.dump();
  w.call("files.download.cancel", {{"downloadId", second}});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChannelLimit,
    testing::Values(ServerKind{"openssh", [] { return std::make_shared<SshdFixture>("MaxSessions 3"); }},
                    ServerKind{"asyncssh", [] { return std::make_shared<AsyncsshFixture>("max-sessions-3"); }}),
    kindName);

// A server that takes one session channel per connection (OpenSSH's MaxSessions 1, as tinysshd
// does): the terminal holds it, and no transfer will free it, so each action says what holds.
TEST(OneChannelPerConnection, EachActionSaysTheTerminalHoldsTheOnlyChannel) {
  const std::string kOne =
      "SSH server refused another channel on this connection: it allows one session channel per connection and "
      "the terminal holds it; file actions and commands need the server to allow more";
  SshdFixture server("MaxSessions 1");
  ASSERT_TRUE(server.ok()) << server.error();
  TransferWorld w(server);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("one-channel");
  w.put(dir + "/data.bin", "data");
  std::filesystem::create_directory(dir + "/site");
  w.own(dir + "/site");

  EXPECT_EQ(w.errorOf(w.call("files.list", {{"path", dir}})), "RUNTIME_ERROR " + kOne);
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"path", dir + "/data.bin"}})), "RUNTIME_ERROR " + kOne);
  EXPECT_EQ(jobError(runJob(w, dir + "/site", "pack")),
            "ARCHIVE_FAILED The archive operation failed; check permissions and the server connection: " + kOne);
  Json op = w.call("operation.run", {{"command", "true"}});
  ASSERT_TRUE(op.contains("result")) << op.dump();
  Json ran = w.c().waitOperation(op["result"]["id"]);
  EXPECT_EQ(ran.value("error", ""), "Remote command failed: " + kOne);
}

// The rc login: its ~/.bashrc prints a line in every shell, interactive or not.
class PrintingShell : public testing::TestWithParam<ServerKind> {};

TEST_P(PrintingShell, TextBeforeTheSftpStreamIsNamed) {
  auto server = GetParam().start();
  ASSERT_TRUE(server->ok()) << server->error();
  TransferWorld w(*server, std::nullopt, TransferWorld::Login::Rc);
  ASSERT_TRUE(w.ready());
  Json listed = w.call("files.list", {{"path", ""}});
  if (GetParam().name == "asyncssh") {
    // Its SFTP server runs in the server itself: no shell starts, nothing is printed.
    EXPECT_TRUE(listed.contains("result")) << listed.dump();
    return;
  }
  const std::string reason = "the remote shell printed text before the SFTP stream (\"" + server->rcLine +
                             "\"); the login's shell start-up files must print nothing when the shell is not interactive";
  EXPECT_EQ(w.errorOf(listed), "SFTP_UNAVAILABLE This SSH server does not provide SFTP: " + reason);
  // Every file action names the same reason after its own message.
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"path", "/etc/hostname"}})),
            "SFTP_UNAVAILABLE This server does not provide SFTP: " + reason);
  EXPECT_EQ(w.errorOf(w.call("files.upload.begin", {{"path", "/tmp"}, {"name", "kv-rc-upload"}, {"size", 1}})),
            "SFTP_UNAVAILABLE This SSH server does not provide SFTP: " + reason);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PrintingShell,
    testing::ValuesIn(everyKind()),
    kindName);

// The sftp-server processes that serve the fixture's connections.
std::vector<pid_t> sftpServers(pid_t sshd) {
  std::vector<pid_t> found;
  for (pid_t p : descendantsOf(sshd)) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    if (!ec && exe.filename() == "sftp-server") found.push_back(p);
  }
  return found;
}

// The server stops answering in the middle of a download (its SFTP process is stopped, as if the
// link had died): the read ends at the watchdog as a file that could not be read completely.
TEST(DeadLinkDownload, AnUnansweredChunkCouldNotBeReadCompletely) {
  SshdFixture sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  kv::TransferTimes quick;
  quick.watchdog = std::chrono::milliseconds(2000);
  TransferWorld w(sshd, quick);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("dead-link");
  w.put(dir + "/data.bin", std::string(3 * 262144, 'x'));
  const std::string id = beginDownload(w, dir + "/data.bin");
  ASSERT_FALSE(id.empty());
  Json chunk = w.call("files.download.read", {{"downloadId", id}, {"offset", 0}});
  ASSERT_TRUE(chunk.contains("result")) << chunk.dump();
  std::vector<pid_t> stopped = sftpServers(sshd.sshdPid);
  ASSERT_EQ(stopped.size(), 1u);
  for (pid_t p : stopped) kill(p, SIGSTOP);
  Json cut = w.call("files.download.read", {{"downloadId", id}, {"offset", 262144}});
  for (pid_t p : stopped) kill(p, SIGCONT);
  EXPECT_EQ(w.errorOf(cut), "DOWNLOAD_CHANGED The server file could not be read completely");
  EXPECT_EQ(w.errorOf(w.call("files.download.read", {{"downloadId", id}, {"offset", 262144}})),
            "DOWNLOAD_NOT_FOUND Download expired or belongs to another session");
}

// The login's key as the SSH library refuses it by its own rules: the AUTH_FAILED text says why
// in the user's terms.
std::string loginError(const SshPeer& server, const std::string& keyPath) {
  FixtureLogin login(server);
  kv::Auth auth;
  auth.keyPath = keyPath;
  auto r = login.connect(server.keyUser, auth);
  if (r) {
    r->client->close();
    return "";
  }
  return r.error().toRPC().code + " " + r.error().text();
}

// An RSA key of 768 bits, in PEM form (ssh-keygen makes none this small).
std::string smallRsaKey(const TempDir& dir) {
  const std::string path = dir / "rsa768";
  auto made = run({"openssl", "genrsa", "-traditional", "-out", path, "768"}, std::chrono::seconds(60));
  return made.status == 0 ? path : "";
}

class LibraryRefusal : public testing::TestWithParam<ServerKind> {};

TEST_P(LibraryRefusal, ASmallRsaKeyIsNamedInTheUsersTerms) {
  auto server = GetParam().start();
  ASSERT_TRUE(server->ok()) << server->error();
  TempDir dir;
  const std::string key = smallRsaKey(dir);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(loginError(*server, key),
            "AUTH_FAILED SSH handshake or authentication failed: this RSA key has only 768 bits; RSA keys of fewer "
            "than 1024 bits are refused as unsafe: use a key of at least 2048 bits, or an Ed25519 key");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LibraryRefusal,
    testing::ValuesIn(everyKind()),
    kindName);

// A server whose only key exchange method is one that is not used here: the refusal names what it
// offers, not the markers OpenSSH lists beside its methods (kex-strict-s-v00@openssh.com).
TEST(LibraryRefusalKex, TheServersMethodsAreNamedWithoutItsMarkers) {
  SshdFixture server("KexAlgorithms diffie-hellman-group14-sha1");
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(loginError(server, server.keyPath),
            "AUTH_FAILED SSH handshake or authentication failed: the server offers no key exchange method that is "
            "used here (the server offers: diffie-hellman-group14-sha1)");
}

// A server that takes RSA keys only with SHA-1 signatures: its server-sig-algs names ssh-rsa and
// no rsa-sha2 (asyncssh's settings can say so; OpenSSH announces rsa-sha2 whatever its
// PubkeyAcceptedAlgorithms, and dropbear has no such setting).
TEST(LibraryRefusalSha1, AnRsaKeyOnlyTheOldSignatureWouldServeIsNamed) {
  AsyncsshFixture server("rsa-sha1-only");
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  const std::string key = dir / "rsa";
  auto made = run({"ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", key}, std::chrono::seconds(60));
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(loginError(server, key),
            "AUTH_FAILED SSH handshake or authentication failed: the server takes this RSA key only with SHA-1 "
            "signatures (ssh-rsa), which are not used because they are unsafe; use an Ed25519 or ECDSA key, or let "
            "the server accept RSA keys with rsa-sha2-256 or rsa-sha2-512");
}

}  // namespace
