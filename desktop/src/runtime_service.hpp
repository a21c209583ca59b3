// Supervision of the runtime service: reuse a compatible runtime that answers on the user's
// socket, or start the bundled one and wait for it. Nothing here stops a runtime: it outlives the
// desktop and is reused at the next start.
#pragma once

#include "base/errors.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::desktop {

// Settings of the build (app_version.cpp): the program's release version and the version of the
// runtime built with it.
extern const char* const kDesktopVersion;
extern const char* const kBundledRuntimeVersion;
inline constexpr auto kRuntimeReadyLimit = std::chrono::seconds(8);
inline constexpr auto kRuntimeReadyPoll = std::chrono::milliseconds(100);
inline constexpr auto kProbeTimeout = std::chrono::seconds(1);
inline constexpr auto kListenerCheckTimeout = std::chrono::milliseconds(250);

// The app_info reply; set-up fills the fixed part, app_info the last two per call.
struct AppInfo {
  std::string platform;
  std::string version;
  std::string dataDir;
  std::string socketPath;
  std::string mcpPath;
  std::optional<std::string> runtimeVersion;
  std::string bundledRuntimeVersion;
  bool runtimeUpdateAvailable = false;

  Json toJson() const;
};

struct RuntimeService {
  AppInfo base_info;
  std::string pipe;
  std::string data_dir;
  std::string service_program;

  // Lock order: startup_lock before process_lock; process_lock is never held while waiting for
  // the runtime or talking to it.
  std::mutex process_lock;
  std::optional<pid_t> service_child;  // the runtime this program started and still watches
  std::vector<pid_t> forgotten;        // children no longer watched, reaped once they end
  std::mutex startup_lock;             // held for a whole ensure_runtime
  std::atomic<bool> installing{false};

  ~RuntimeService();
};

// Succeeds when a compatible runtime answers on the service's socket, starting the bundled one
// when none listens; otherwise the text to show. Blocking; may take more than 8 s.
Err ensure_runtime(RuntimeService& rt);
// Whether a compatible runtime answers "/health" within a second. Never fails.
bool probe_runtime(const std::string& pipe);
// Whether a /health answer comes from a runtime this program can work with.
bool isCompatibleHealth(const Json& health);

}  // namespace kv::desktop
