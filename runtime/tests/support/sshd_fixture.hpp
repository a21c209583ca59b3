// A real OpenSSH server on 127.0.0.1 for integration tests (tests/fixtures/sshd_fixture.sh).
#pragma once

#include "support/process.hpp"

#include <sys/types.h>

#include <map>
#include <string>

namespace kvtest {

class SshdFixture {
  TempDir tmp_;  // first: the fields below are filled from it

 public:
  // Starts a server in a new temporary folder. `extraConfig` holds sshd_config lines for variant
  // servers (see the script for how they replace or remove the defaults).
  explicit SshdFixture(const std::string& extraConfig = "");
  ~SshdFixture();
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
  pid_t sshdPid = -1;

 private:
  std::string error_;
};

// Reads KEY='value' lines as the fixture script writes them (single-quoted, '\'' for a quote).
std::map<std::string, std::string> parseEnvFile(const std::string& text);

}  // namespace kvtest
