// The sshd fixture itself: the logins it promises work with OpenSSH's own client.
#include "support/sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kvtest;

namespace {

std::vector<std::string> sshArgs(const SshdFixture& f, const std::string& user) {
  return {"ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
          "UserKnownHostsFile=" + f.dir + "/client_known_hosts", "-o", "ConnectTimeout=10", "-o",
          "IdentitiesOnly=yes", "-p", std::to_string(f.port), "-l", user};
}

// A known_hosts line for the fixture's host key, so that the client checks it strictly.
void trustHost(const SshdFixture& f) {
  std::string pub = readFile(f.hostKeyPub);
  writeFile(f.dir + "/client_known_hosts", "[127.0.0.1]:" + std::to_string(f.port) + " " + pub);
}

// Runs `command` through ssh, answering a password or passphrase prompt with `secret` via askpass.
ProcResult sshWithSecret(const SshdFixture& f, std::vector<std::string> args, const std::string& secret) {
  std::string askpass = f.dir + "/askpass.sh";
  writeFile(askpass, "#!/bin/sh\nprintf '%s\\n' '" + secret + "'\n");
  chmod(askpass.c_str(), 0700);
  std::vector<std::string> argv = {"env", "SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0",
                                   "setsid", "-w"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, std::chrono::seconds(30));
}

}  // namespace

TEST(SshdFixture, OffersKeyPasswordAndEncryptedKeyLoginsAndSftp) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.host, "127.0.0.1");
  trustHost(f);

  auto key = sshArgs(f, f.keyUser);
  key.insert(key.end(), {"-o", "BatchMode=yes", "-i", f.keyPath, "127.0.0.1", "id -un"});
  auto r = run(key);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, f.keyUser + "\n");

  auto enc = sshArgs(f, f.keyUser);
  enc.insert(enc.end(), {"-o", "PreferredAuthentications=publickey", "-i", f.encKeyPath, "127.0.0.1", "id -un"});
  r = sshWithSecret(f, enc, f.encKeyPassphrase);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, f.keyUser + "\n");

  auto pw = sshArgs(f, f.passwordUser);
  pw.insert(pw.end(), {"-o", "PreferredAuthentications=password", "127.0.0.1", "id -un"});
  r = sshWithSecret(f, pw, f.password);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, f.passwordUser + "\n");
  r = sshWithSecret(f, pw, f.password + "x");
  EXPECT_NE(r.status, 0) << "a wrong password was accepted";

  r = run({"sftp", "-q", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
           "UserKnownHostsFile=" + f.dir + "/client_known_hosts", "-i", f.keyPath, "-P", std::to_string(f.port),
           f.keyUser + "@127.0.0.1"},
          std::chrono::seconds(30), "pwd\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/home/" + f.keyUser), std::string::npos) << r.out;
}

TEST(SshdFixture, VariantWithoutSftpAndStopEndsTheServer) {
  pid_t pid;
  {
    SshdFixture f("-Subsystem sftp");
    ASSERT_TRUE(f.ok()) << f.error();
    pid = f.sshdPid;
    trustHost(f);
    auto r = run({"sftp", "-q", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                  "UserKnownHostsFile=" + f.dir + "/client_known_hosts", "-i", f.keyPath, "-P",
                  std::to_string(f.port), f.keyUser + "@127.0.0.1"},
                 std::chrono::seconds(30), "pwd\n");
    EXPECT_NE(r.status, 0) << "sftp worked on a server without the subsystem";
    auto key = sshArgs(f, f.keyUser);
    key.insert(key.end(), {"-o", "BatchMode=yes", "-i", f.keyPath, "127.0.0.1", "true"});
    EXPECT_EQ(run(key).status, 0);
  }
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "sshd still runs: " << stat;
}
