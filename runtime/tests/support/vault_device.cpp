#include "support/vault_device.hpp"

#include "base/encoding.hpp"

#include <filesystem>

namespace kvtest {

VaultDevice::VaultDevice(const std::string& dir, const FakeCloud& cloud, bool staged)
    : dir_(dir), data_(dir + "/data"), base_(cloud.base()), staged_(staged) {}

std::string VaultDevice::start() {
  std::filesystem::create_directories(dir_);
  if (staged_ && !keyring_) {
    keyring_ = std::make_unique<SecretService>(dir_ + "/keyring");
    if (!keyring_->ok()) return keyring_->error();
  }
  if (keyring_) keyring_->select();
  const std::string binary = staged_ ? std::string(KV_BINARY_DIR) + "/app/binaries/kestrelvane-runtime" : "";
  rt_ = std::make_unique<CloudRuntime>(data_, base_, CloudCerts::shared().ca(), binary);
  if (!rt_->waitReady()) return "runtime did not start: " + rt_->child().stderrText();
  return "";
}

std::string VaultDevice::restart() {
  rt_.reset();
  return start();
}

kv::Json VaultDevice::signIn(const std::string& method, const std::string& user) {
  return call(method, {{"username", user}, {"password", "correct horse"}, {"deviceName", dir_}});
}

std::string VaultDevice::vaultFile() {
  std::string id = result("cloud.status")["user"]["id"];
  return data_ + "/vault-" + kv::hexLower(kv::sha256(id)) + ".json";
}

std::string makeKeyFile(const std::string& path) {
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vault-test", "-f", path}, std::chrono::seconds(30));
  return readFile(path);
}

}  // namespace kvtest
