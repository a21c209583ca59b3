#include "support/ssh_login.hpp"

#include "base/encoding.hpp"
#include "src/ssh_keys.hpp"

namespace kvtest {

std::string publicKeyFileBlob(const std::string& path) {
  std::string line = readFile(path);
  size_t start = line.find(' ') + 1;
  return kv::base64Decode(line.substr(start, line.find_first_of(" \n", start) - start)).value_or("");
}

std::string hostKeyBlob(const SshPeer& f) { return publicKeyFileBlob(f.hostKeyPub); }

std::string hostFingerprint(const SshPeer& f) { return kv::fingerprintSHA256(hostKeyBlob(f)); }

kv::Connection FixtureLogin::connection(const std::string& user) const {
  kv::Connection c;
  c.id = "conn_test";
  c.name = "fixture";
  c.host = f_.host;
  c.port = f_.port;
  c.user = user;
  return c;
}

kv::Auth FixtureLogin::keyAuth() const {
  kv::Auth a;
  a.keyPath = f_.keyPath;
  return a;
}

kv::Result<kv::VerifiedClient> FixtureLogin::connectWithKey() { return connect(f_.keyUser, keyAuth()); }

kv::Result<kv::VerifiedClient> FixtureLogin::connect(const std::string& user, const kv::Auth& auth, bool trust) {
  return kv::connectVerified(trust ? hostFingerprint(f_) : "", connection(user), auth, hostMu_, knownHostsPath());
}

}  // namespace kvtest
