// A real dropbear server on 127.0.0.1 for integration tests (tests/fixtures/dropbear_fixture.sh),
// with OpenSSH's sftp-server as its SFTP subsystem.
#pragma once

#include "support/process.hpp"
#include "support/ssh_peer.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

class DropbearFixture : public SshPeer {
  TempDir tmp_;

 public:
  // `hostKeyTypes`: the host key types offered, of "ed25519 ecdsa rsa" (space-separated).
  explicit DropbearFixture(const std::string& hostKeyTypes = "ed25519");
  ~DropbearFixture() override;
  DropbearFixture(const DropbearFixture&) = delete;
  DropbearFixture& operator=(const DropbearFixture&) = delete;

  // The server's log (dropbear logs every connection's end, and a failed assertion, there).
  std::string log() const;
  // The pids of the processes that serve connections (dropbear forks one per connection).
  std::vector<pid_t> connectionPids() const;

  std::string ecdsaKeyPath;            // keys of keyUser besides keyPath and encKeyPath
  std::string rsaKeyPath;              // OpenSSH form
  std::string rsaPemKeyPath;           // PEM form
  std::vector<std::string> hostKeyPubs;  // one public host key file per type, in the order asked
  pid_t serverPid = -1;

 private:
  Command command_;
  std::string logPath_;
};

}  // namespace kvtest
