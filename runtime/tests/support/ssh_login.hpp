// Logging in to the sshd fixture with the service's own SSH client.
#pragma once

#include "src/ssh.hpp"
#include "support/sshd_fixture.hpp"

#include <mutex>
#include <string>

namespace kvtest {

// The wire form of the key in an OpenSSH public key file ("type base64 [comment]").
std::string publicKeyFileBlob(const std::string& path);
// The wire form of the fixture server's host key, and its fingerprint.
std::string hostKeyBlob(const SshPeer& f);
std::string hostFingerprint(const SshPeer& f);

// connectVerified against a fixture server with its own known_hosts file, trusting its host key.
class FixtureLogin {
 public:
  explicit FixtureLogin(const SshPeer& f) : f_(f) {}
  kv::Connection connection(const std::string& user) const;
  kv::Auth keyAuth() const;
  // As the key login with the fixture's unencrypted key.
  kv::Result<kv::VerifiedClient> connectWithKey();
  kv::Result<kv::VerifiedClient> connect(const std::string& user, const kv::Auth& auth, bool trust = true);
  std::string knownHostsPath() const { return dir_ / "known_hosts"; }

 private:
  const SshPeer& f_;
  TempDir dir_;
  std::mutex hostMu_;
};

}  // namespace kvtest
