/*
 * Runs a private D-Bus session bus and a gnome-keyring daemon on it. The two are tied together by
 * the process environment, which started programs inherit: select() is called before the bus
 * starts, again once its address is known, and before each secret-tool run. That environment is
 * shared by the whole test process and stays changed when a SecretService is destroyed, so a
 * SavedSessionEnvironment has to be made before it to get the old values back.
 */
#include "support/secret_service.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSessionVariables[] = {"HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                             "WAYLAND_DISPLAY"};

}  // namespace

SavedSessionEnvironment::SavedSessionEnvironment() {
  for (const char* name : kSessionVariables) {
    const char* v = getenv(name);
    // The value is copied because later setenv calls may invalidate getenv's pointer; nullopt
    // keeps an unset variable distinct from an empty one.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
}

SavedSessionEnvironment::~SavedSessionEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

SecretService::SecretService(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_ + "/home");
  // The XDG rules ask for a runtime directory that only its owner can access.
  mkdir((dir_ + "/run").c_str(), 0700);
  mkdir((dir_ + "/logs").c_str(), 0700);
  select();
  // The bus listens in the service's own folder, which goes with the test; the session bus's own
  // choice (/tmp) would leave its socket behind.
  bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                                          "--address=unix:dir=" + dir_ + "/run"},
                                 dir_ + "/logs");
  // The newline shows that the whole address has been written; without it a half-written one could
  // be taken.
  for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    address_ = bus_->stdoutText();
    if (address_.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (address_.find('\n') == std::string::npos) {
    error_ = "the bus did not start";
    return;
  }
  address_.resize(address_.find('\n'));
  // Now that the address is known, this sets DBUS_SESSION_BUS_ADDRESS, which the keyring and
  // dbus-send need to find this bus.
  select();
  // The daemon's --unlock takes the password from standard input, hence the shell and the pipe.
  keyring_ = std::make_unique<Child>(
      std::vector<std::string>{"sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      dir_ + "/logs");
  if (!waitForSecrets()) error_ = "the Secret Service did not start: " + keyring_->stderrText();
}

SecretService::~SecretService() {
  // The keyring is a client of the bus, so it goes first.
  keyring_.reset();
  bus_.reset();
}

void SecretService::select() const {
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  if (address_.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

bool SecretService::waitForSecrets() const {
  for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    // Asks the bus itself who owns the name, so the keyring is not called before it has
    // registered.
    auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                 std::chrono::seconds(10));
    if (r.out.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ProcResult SecretService::secretTool(const std::vector<std::string>& args, const std::string& input) const {
  select();
  std::vector<std::string> argv = {"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, std::chrono::seconds(30), input);
}

}  // namespace kvtest
