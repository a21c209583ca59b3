// A real OpenSSH server on 127.0.0.1 for integration tests (tests/fixtures/sshd_fixture.sh).
#pragma once

#include "support/process.hpp"
#include "support/ssh_peer.hpp"

#include <sys/types.h>

#include <string>

namespace kvtest {

class SshdFixture : public SshPeer {
  TempDir tmp_;

 public:
  // Starts a server in a new temporary folder. `extraConfig` holds sshd_config lines for variant
  // servers (see the script for how they replace or remove the defaults).
  explicit SshdFixture(const std::string& extraConfig = "");
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  // One default server for the whole test binary, started on first use.
  static SshdFixture& shared();

  pid_t sshdPid = -1;
};

}  // namespace kvtest
