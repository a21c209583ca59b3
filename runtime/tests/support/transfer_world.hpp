// Chunked transfers through the socket against a fixture server: a runtime with an open session
// (the built program, or a Server in this process with shortened durations behind its own socket),
// and files on the server's side, which is this machine.
#pragma once

#include "src/file_transfers.hpp"
#include "support/in_process_runtime.hpp"
#include "support/runtime_client.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kvtest {

// A server whose SFTP subsystem is tests/fixtures/<script> with its arguments; the script and the
// relay it may import (sftp_filter.py) are copied where the login user can read them.
class FilterSshd {
 public:
  explicit FilterSshd(const std::string& script, const std::string& args = "");
  const SshdFixture& get() const { return *sshd_; }

 private:
  TempDir scripts_;
  std::unique_ptr<SshdFixture> sshd_;
};

class TransferWorld {
 public:
  enum class Login { Key, Password, Rc };
  // With `times`, the Server runs in this process with those durations. The session is the key
  // login's, with Login::Password the password login's, with Login::Rc that of the login whose
  // shell start-up file prints (by the key login's key).
  explicit TransferWorld(const SshPeer& f, std::optional<kv::TransferTimes> times = std::nullopt,
                         Login login = Login::Key);
  ~TransferWorld();
  TransferWorld(const TransferWorld&) = delete;
  TransferWorld& operator=(const TransferWorld&) = delete;

  bool ready() const { return !session_.empty(); }
  // Another session on the same connection; empty when it did not open.
  std::string openSession();
  const std::string& session() const { return session_; }
  RuntimeClient& c() { return *c_; }
  // A call on the world's session (unless params name one).
  kv::Json call(const std::string& method, kv::Json params = kv::Json::object(), const std::string& actor = "human");
  std::string errorOf(const kv::Json& reply) { return c_->errorOf(reply); }

  // The runtime's data folder, and the pid of the runtime program (-1 when it runs in process).
  std::string dataDir() const { return tmp_ / "data"; }
  pid_t runtimePid() { return rt_ ? rt_->child().pid() : -1; }

  // kill -9 of the runtime program, then the program again on the same data folder with the
  // world's session opened anew; false when it did not come back.
  bool killAndRestart();

  // A new empty folder in the login's home, owned by the login; its absolute path.
  std::string folder(const std::string& tag);
  // Writes a file (or a folder, a link) owned by the login.
  void put(const std::string& path, const std::string& content, mode_t mode = 0644);
  void own(const std::string& path);

 private:
  const SshPeer& f_;
  TempDir tmp_;
  std::unique_ptr<RuntimeProcess> rt_;
  std::unique_ptr<InProcessRuntime> inProcess_;
  std::unique_ptr<RuntimeClient> c_;
  kv::Json open_;
  std::string session_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_;
  std::vector<std::string> folders_;  // removed at the end
};

// The temporaries of uploads in a folder.
std::vector<std::string> uploadTemporaries(const std::string& dir);
// Lowercase hex SHA-256 of a file as sha256sum computes it.
std::string sha256sum(const std::string& path);

}  // namespace kvtest
