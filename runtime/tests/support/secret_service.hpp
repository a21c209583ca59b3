// A private session bus with gnome-keyring's Secret Service, unlocked with a test password, in a
// folder of its own (its HOME and XDG_RUNTIME_DIR). Programs reach it through the environment:
// select() puts this service's variables into the test process's environment, so that programs
// started afterwards (the desktop's keychain mode, a runtime that runs it) use this keyring.
#pragma once

#include "support/process.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Saves the variables a Secret Service client reads and restores them when it goes away.
class SavedSessionEnvironment {
 public:
  SavedSessionEnvironment();
  ~SavedSessionEnvironment();
  SavedSessionEnvironment(const SavedSessionEnvironment&) = delete;
  SavedSessionEnvironment& operator=(const SavedSessionEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SecretService {
 public:
  // Starts the bus and the keyring under `dir` (made if missing); error() says what failed.
  explicit SecretService(const std::string& dir);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  // HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS of this service; DISPLAY and
  // WAYLAND_DISPLAY unset.
  void select() const;
  // secret-tool with this service selected.
  ProcResult secretTool(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  bool waitForSecrets() const;
  std::string dir_, address_, error_;
  std::unique_ptr<Child> bus_, keyring_;
};

// The keychain schema of the desktop program's credential-keychain mode.
inline constexpr const char* kKeychainSchema = "com.harrowmerle.kestrelvane.vault.v1";

}  // namespace kvtest
