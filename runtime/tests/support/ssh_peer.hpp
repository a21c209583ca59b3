// What a test knows of a real SSH server it started (sshd, dropbear, …): where it listens and the
// logins it offers. The fixture classes fill it from the env file their script writes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

struct SshPeer {
  virtual ~SshPeer() = default;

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
  std::string rcUser;            // key login (keyPath) whose shell start-up file prints rcLine
  std::string rcLine;
  std::string hostKeyPub;        // path of the server's (first) public host key

 protected:
  // The command line of a fixture verb ("start", "stop") for the server's folder.
  using Command = std::function<std::vector<std::string>(const std::string& verb, const std::string& dir)>;
  // `bash tests/fixtures/<script> VERB DIR` with the environment's extra NAME=value entries (and the
  // test's pid as KV_FIXTURE_OWNER_PID, so that a test that crashes leaves no server behind).
  static Command scriptCommand(const std::string& script, const std::map<std::string, std::string>& env);
  // The path of tests/fixtures/<name>, and the KV_FIXTURE_OWNER_PID entry of this test process.
  static std::string fixturePath(const std::string& name);
  static std::string ownerPid();
  // Starts the server in `dir` and fills the common fields from DIR/env; the whole env map, or an
  // empty one after setting error_.
  std::map<std::string, std::string> start(const Command& command);

  std::string error_;
};

// Reads KEY='value' lines as the fixture scripts write them (single-quoted, '\'' for a quote).
std::map<std::string, std::string> parseEnvFile(const std::string& text);

}  // namespace kvtest
