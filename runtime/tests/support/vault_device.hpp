// One device of a cloud account for the vault's tests: a runtime against the fake cloud with a
// Secret Service of its own. `staged` runs the runtime from the staged application folder
// (<build>/app/binaries/, beside kestrelvane-desktop), where it finds its keychain helper;
// otherwise from <build>/bin, where it has none.
#pragma once

#include "support/fake_cloud.hpp"
#include "support/secret_service.hpp"

#include <memory>
#include <string>

namespace kvtest {

class VaultDevice {
 public:
  VaultDevice(const std::string& dir, const FakeCloud& cloud, bool staged = true);
  // Empty when the keyring and the runtime are up, else what failed.
  std::string start();
  // Stops the runtime and starts it again on the same data folder.
  std::string restart();
  void stop() { rt_.reset(); }

  kv::Json call(const std::string& method, const kv::Json& params = kv::Json::object()) { return rt_->call(method, params); }
  std::string errorOf(const std::string& method, const kv::Json& params = kv::Json::object()) {
    return rt_->errorOf(method, params);
  }
  kv::Json result(const std::string& method, const kv::Json& params = kv::Json::object()) {
    return rt_->result(method, params);
  }
  const std::string& socket() const { return rt_->socket(); }
  // Signs in as the test user ("cloud.register" for the first device, "cloud.login" after).
  kv::Json signIn(const std::string& method, const std::string& user = "ann");
  // The vault file of the account that is signed in now.
  std::string vaultFile();
  const std::string& dataDir() const { return data_; }
  pid_t pid() { return rt_->child().pid(); }
  SecretService* keyring() { return keyring_.get(); }

 private:
  std::string dir_, data_, base_;
  bool staged_;
  std::unique_ptr<SecretService> keyring_;
  std::unique_ptr<CloudRuntime> rt_;
};

// A private key file made by ssh-keygen at `path`; its text.
std::string makeKeyFile(const std::string& path);

}  // namespace kvtest
