#include "support/sshd_fixture.hpp"

#include <cstdlib>

namespace kvtest {

SshdFixture::SshdFixture(const std::string& extraConfig, const std::string& variant)
    : SshdFixture(scriptCommand("sshd_fixture.sh", {{"SSHD_EXTRA_CONFIG", extraConfig}, {"SSHD_VARIANT", variant}})) {}

SshdFixture::SshdFixture(Command command) : command_(std::move(command)) {
  dir = tmp_.path();
  auto env = start(command_);
  if (env.empty()) return;
  sshdPid = static_cast<pid_t>(std::atoi(env[env.count("SERVER_PID") ? "SERVER_PID" : "SSHD_PID"].c_str()));
  if (sshdPid <= 0) error_ = "SSH server fixture wrote an incomplete env file in " + dir;
}

SshdFixture::~SshdFixture() { run(command_("stop", dir), std::chrono::seconds(60)); }

AsyncsshFixture::AsyncsshFixture(const std::string& variant, const std::vector<std::string>& hostKeys)
    : SshdFixture([variant, hostKeys](const std::string& verb, const std::string& dir) {
        std::vector<std::string> argv = {"env", ownerPid(), "/usr/bin/python3", fixturePath("asyncssh_server.py"),
                                         verb, dir};
        if (verb != "start") return argv;
        argv.insert(argv.end(), {"--variant", variant});
        for (const auto& k : hostKeys) argv.insert(argv.end(), {"--host-key", k});
        return argv;
      }) {}

SshdFixture& SshdFixture::shared() {
  static SshdFixture fixture;
  return fixture;
}

}  // namespace kvtest
