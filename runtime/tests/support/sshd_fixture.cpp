#include "support/sshd_fixture.hpp"

#include <cstdlib>

namespace kvtest {

SshdFixture::SshdFixture(const std::string& extraConfig) {
  dir = tmp_.path();
  auto env = start("sshd_fixture.sh", {{"SSHD_EXTRA_CONFIG", extraConfig}});
  if (env.empty()) return;
  sshdPid = static_cast<pid_t>(std::atoi(env["SSHD_PID"].c_str()));
  if (sshdPid <= 0) error_ = "sshd fixture wrote an incomplete env file in " + dir;
}

SshdFixture::~SshdFixture() { runScript("sshd_fixture.sh", "stop", dir, {}); }

SshdFixture& SshdFixture::shared() {
  static SshdFixture fixture;
  return fixture;
}

}  // namespace kvtest
