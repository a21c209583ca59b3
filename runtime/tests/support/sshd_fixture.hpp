// A real SSH server on 127.0.0.1 for integration tests: OpenSSH's sshd (tests/fixtures/sshd_fixture.sh),
// or another kind with the same logins and env file (AsyncsshFixture below).
#pragma once

#include "support/process.hpp"

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

class SshdFixture {
  TempDir tmp_;  // first: the fields below are filled from it

 public:
  // Starts a server in a new temporary folder. `extraConfig` holds sshd_config lines for variant
  // servers (see the script for how they replace or remove the defaults).
  // `variant` is the script's SSHD_VARIANT ("pam-kbdint": password logins by PAM
  // keyboard-interactive only).
  explicit SshdFixture(const std::string& extraConfig = "", const std::string& variant = "");
  virtual ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  // One default server for the whole test binary, started on first use.
  static SshdFixture& shared();

  // False when the server did not start; error() then says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "127.0.0.1:<port>", the form the host-key check reports.
  std::string dialAddress() const { return host + ":" + std::to_string(port); }

  std::string dir;
  std::string host;
  int port = 0;
  std::string keyUser;           // key login only
  std::string keyPath;           // unencrypted ed25519 key of keyUser
  std::string encKeyPath;        // encrypted ed25519 key of keyUser
  std::string encKeyPassphrase;
  std::string passwordUser;      // password login
  std::string password;
  std::string hostKeyPub;        // path of the server's ed25519 public host key
  pid_t sshdPid = -1;             // the server's listening process

 protected:
  // The command line of a script verb ("start", "stop") for the server's folder.
  using Command = std::function<std::vector<std::string>(const std::string& verb, const std::string& dir)>;
  // Starts another kind of server whose start verb writes the same env file (SERVER_PID for its pid).
  explicit SshdFixture(Command command);

 private:
  void start();
  Command command_;
  std::string error_;
};

inline constexpr const char* kPamKbdInteractive = "pam-kbdint";

// The SSH/SFTP server on python3-asyncssh (tests/fixtures/asyncssh_server.py), same logins and
// keys as the sshd fixture. `variant`: "plain", "no-sftp-extensions", "kbdint-only", "kbdint-echo".
// `hostKeys`: private host key files (default: a new Ed25519 key); hostKeyPub is the first's .pub.
class AsyncsshFixture : public SshdFixture {
 public:
  explicit AsyncsshFixture(const std::string& variant = "plain", const std::vector<std::string>& hostKeys = {});
};

// Reads KEY='value' lines as the fixture script writes them (single-quoted, '\'' for a quote).
std::map<std::string, std::string> parseEnvFile(const std::string& text);

}  // namespace kvtest
