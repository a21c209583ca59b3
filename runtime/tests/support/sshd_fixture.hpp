// A real SSH server on 127.0.0.1 for integration tests: OpenSSH's sshd (tests/fixtures/sshd_fixture.sh),
// or another kind with the same logins and env file (AsyncsshFixture below).
#pragma once

#include "support/process.hpp"
#include "support/ssh_peer.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

class SshdFixture : public SshPeer {
  TempDir tmp_;

 public:
  // Starts a server in a new temporary folder. `extraConfig` holds sshd_config lines for variant
  // servers (see the script for how they replace or remove the defaults).
  // `variant` is the script's SSHD_VARIANT ("pam-kbdint": password logins by PAM
  // keyboard-interactive only).
  explicit SshdFixture(const std::string& extraConfig = "", const std::string& variant = "");
  ~SshdFixture() override;
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  // One default server for the whole test binary, started on first use.
  static SshdFixture& shared();

  pid_t sshdPid = -1;  // the server's listening process

 protected:
  // Starts another kind of server whose start verb writes the same env file (SERVER_PID for its pid).
  explicit SshdFixture(Command command);

 private:
  Command command_;
};

inline constexpr const char* kPamKbdInteractive = "pam-kbdint";

// The SSH/SFTP server on python3-asyncssh (tests/fixtures/asyncssh_server.py), same logins and
// keys as the sshd fixture. `variant`: "plain", "no-sftp-extensions", "kbdint-only", "kbdint-echo".
// `hostKeys`: private host key files (default: a new Ed25519 key); hostKeyPub is the first's .pub.
class AsyncsshFixture : public SshdFixture {
 public:
  explicit AsyncsshFixture(const std::string& variant = "plain", const std::vector<std::string>& hostKeys = {});
};

}  // namespace kvtest
