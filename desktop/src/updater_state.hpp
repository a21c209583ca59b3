// The self-updater's shared record: the status the page is shown, the release of the last check
// that found one and the verified package, under one lock; the settings file and the status event.
#pragma once

#include "desktop/src/updater_errors.hpp"
#include "desktop/src/updater_release.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kv::desktop {

struct AppState;

inline constexpr const char* kUpdateSettingsFile = "desktop-updates.json";
inline constexpr const char* kUpdateStatusEvent = "kestrelvane-update-status";
inline constexpr size_t kReleaseNotesChars = 8000;

struct UpdateStatus {
  std::string state = "idle";  // idle checking available downloading ready installing error
  std::string currentVersion;
  bool automatic = true;
  std::optional<std::string> latestVersion;
  std::optional<uint64_t> checkedAt;  // ms since the epoch
  std::optional<std::string> releaseNotes;
  uint64_t downloadedBytes = 0;
  std::optional<uint64_t> totalBytes;
  std::optional<CommandError> error;

  // Compact object in the fixed key order; absent members left out.
  Json toJson() const;
};

// The automatic loop's stop: Exit sets `stopped` under `mu`, and a tick hands its check to the
// scheduler under `mu` too, so once the loop is stopped no tick reaches the program again.
struct UpdateLoopControl {
  std::mutex mu;
  std::condition_variable wake;
  bool stopped = false;
  bool firstReleased = false;  // a held first tick may run (release_first_update_check)
  unsigned ticks = 0;          // ticks run so far; each one notifies `wake`
};

struct UpdateState {
  UpdateState(std::string settingsPath, UpdaterConfig config, bool automatic);

  const std::string settingsPath;
  const UpdaterConfig config;
  std::mutex mu;  // guards the three members below; never held across a wait
  UpdateStatus status;
  std::optional<UpdateRelease> release;
  std::shared_ptr<const std::string> package;
  const std::shared_ptr<UpdateLoopControl> loop = std::make_shared<UpdateLoopControl>();
};

// The `automatic` setting as the file holds it: true unless the file reads as the object
// {"automatic": <bool>} (other members ignored, the member exactly once) or the array [<bool>].
bool parseUpdateSettings(std::string_view text);
// Reads the settings file (true when it is missing, unreadable, 4096 bytes or more, or malformed).
bool readUpdateSettings(const std::string& path);
// Writes {"automatic":<bool>} through a private temporary beside the file, flushed, renamed over
// it and the folder flushed; the temporary is removed on failure.
std::optional<CommandError> writeUpdateSettings(const std::string& path, bool automatic);

// Cuts text to its first `chars` Unicode scalar values (valid UTF-8 assumed, as JSON gives it).
std::string firstChars(std::string_view text, size_t chars);

UpdateStatus update_status_snapshot(UpdateState& s);
// Sends the status to every window; a failure is ignored. The caller does not hold the lock.
void emit_update_status(AppState& app, UpdateState& s);
// State "error" with the record; nothing else changes. Then emits.
void set_update_error(AppState& app, UpdateState& s, const CommandError& e);

// Creates the state from the settings in `dataDir` and the build's configuration; a reason a
// failed install left makes it start in "error" with that reason.
std::shared_ptr<UpdateState> makeUpdateState(const std::string& dataDir, UpdaterConfig config);

}  // namespace kv::desktop
