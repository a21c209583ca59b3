// The fake cloud service (tests/fixtures/fake_cloud.py) for integration tests, and a runtime
// started against it through the test hooks.
#pragma once

#include "base/json.hpp"
#include "support/process.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace kvtest {

// The test CA and server certificates, made once per test binary (fake_cloud_certs.sh) and removed
// when the process that made them ends.
struct CloudCerts {
  std::string dir;
  std::string ca() const { return dir + "/ca.pem"; }
  static const CloudCerts& shared();
};

class FakeCloud {
 public:
  // `certName` picks the served certificate: "server" (test CA, 127.0.0.1), "wrongname" (test CA,
  // another name) or "foreign" (another CA).
  explicit FakeCloud(const std::string& certName = "server");
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void stop();

  // The control port: POST /faults with this fault; the log of API requests; a user's state.
  void fault(const kv::Json& f);
  kv::Json log();
  kv::Json control(const std::string& method, const std::string& path, const kv::Json& body = nullptr);

 private:
  TempDir tmp_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  int controlPort_ = 0;
  std::string error_;
};

// A runtime whose cloud is `base`, trusting only `caFile`.
class CloudRuntime {
 public:
  // `binary` empty: the built runtime.
  CloudRuntime(const std::string& dataDir, const std::string& base, const std::string& caFile,
               const std::string& binary = "");
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(15)) { return process_->waitReady(limit); }
  const std::string& socket() const { return process_->socket(); }
  Child& child() { return process_->child(); }
  // The whole reply ({"result":…} or {"error":…}).
  kv::Json call(const std::string& method, const kv::Json& params = kv::Json::object());
  // "CODE message", or "" for a result.
  std::string errorOf(const std::string& method, const kv::Json& params = kv::Json::object());
  kv::Json result(const std::string& method, const kv::Json& params = kv::Json::object());

 private:
  std::unique_ptr<RuntimeProcess> process_;
};

}  // namespace kvtest
