// The asyncssh server fixture itself, with OpenSSH's own client: logins as its user, exec exit
// status, a terminal, SFTP with and without the OpenSSH extensions, and stop.
#include "support/sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

using namespace kvtest;

namespace {

// The options keep the user's own ssh configuration, known hosts and agent keys out of the test,
// and BatchMode makes a login fail rather than prompt. The port flag differs: ssh takes -p, sftp
// takes -P.
std::vector<std::string> sshArgs(const SshdFixture& f, const std::string& program) {
  return {program, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-i", f.keyPath,
          program == "ssh" ? "-p" : "-P", std::to_string(f.port)};
}

ProcResult ssh(const SshdFixture& f, const std::vector<std::string>& extra) {
  auto argv = sshArgs(f, "ssh");
  argv.insert(argv.end(), {"-l", f.keyUser, "127.0.0.1"});
  // ssh still reads options that follow the host name, so extra may begin with "-tt" before the
  // command.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv);
}

// sftp's debug output of a batch, which names the extensions the server announced.
ProcResult sftp(const SshdFixture& f, const std::string& batch) {
  auto argv = sshArgs(f, "sftp");
  // "-b -" reads the batch from standard input. In batch mode a failing put, rename, ls or rm ends
  // sftp with a non-zero status, so status 0 covers all four.
  argv.insert(argv.end(), {"-vv", "-b", "-", f.keyUser + "@127.0.0.1"});
  return run(argv, std::chrono::seconds(30), batch);
}

}  // namespace

TEST(AsyncsshFixture, ServesLoginsCommandsATerminalAndSftpAndStops) {
  // Declared outside the block, because it is needed after the fixtures have been destroyed.
  pid_t pid = -1;
  {
    AsyncsshFixture plain("plain"), bare("no-sftp-extensions");
    ASSERT_TRUE(plain.ok() && bare.ok()) << plain.error() << bare.error();
    pid = plain.sshdPid;

    auto r = ssh(plain, {"id -un; pwd; echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, plain.keyUser + "\n/home/" + plain.keyUser + "\nout\n");
    EXPECT_NE(r.err.find("err"), std::string::npos);
    // -tt forces a terminal even when the client itself has none.
    r = ssh(plain, {"-tt", "tty; stty size"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;

    const std::string batch = "put /etc/hostname kv_fixture_probe\nrename kv_fixture_probe kv_fixture_probe2\n"
                              "ls -l kv_fixture_probe2\nrm kv_fixture_probe2\n";
    r = sftp(plain, batch);
    EXPECT_EQ(r.status, 0) << r.err;
    const passwd* user = getpwnam(plain.keyUser.c_str());
    ASSERT_NE(user, nullptr);
    const std::string uid = std::to_string(user->pw_uid);
    // The blanks around the uid keep 1000 from matching inside 10001.
    EXPECT_NE(r.out.find(" " + uid + " "), std::string::npos) << "files belong to the login: " << r.out;
    const std::string supports = "Server supports extension \"";
    EXPECT_NE(r.err.find(supports + "posix-rename@openssh.com\""), std::string::npos) << r.err;
    r = sftp(bare, batch);
    EXPECT_EQ(r.status, 0) << r.err;
    // The same batch, rename included, must work when no extension is announced.
    EXPECT_EQ(r.err.find(supports), std::string::npos) << r.err;
  }
  // Either the process entry is gone, or its state, which follows the name in parentheses, is Z:
  // ended but not yet collected by its parent.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "the server still runs: " << stat;
}
