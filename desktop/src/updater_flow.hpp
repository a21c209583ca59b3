// The updater's entries: the check, the download, the install and the automatic loop.
#pragma once

#include "desktop/src/updater_state.hpp"

#include <chrono>
#include <memory>
#include <variant>

namespace kv::desktop {

// The release feed's answer: a release to validate, none, or a failure.
struct FeedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};
using FeedAnswer = std::variant<std::monostate, FeedRelease, CommandError>;

// GET https://<host>/updates/stable.json (at most 1 MiB) and read it; a version that parses and
// is not above ours is no release.
FeedAnswer fetchUpdateFeed(const UpdaterConfig& config);
// The feed body alone, as fetchUpdateFeed reads it.
FeedAnswer readUpdateFeed(const UpdaterConfig& config, std::string_view body);

void begin_update_check(AppState& app, const std::shared_ptr<UpdateState>& s, bool automaticDownload);
void begin_update_download(AppState& app, const std::shared_ptr<UpdateState>& s);
// Starts the loop once: 30 s, then every 6 h, a check with download when `automatic` is on.
void start_automatic_update_loop(AppState& app, const std::shared_ptr<UpdateState>& s);
// Ends the loop at the program's exit: a tick waiting for its time never runs, and one handing
// its check over finishes that first (the check itself is the scheduler's to drain).
void stop_automatic_update_loop(UpdateState& s);
// Tests: a loop started with `holdFirstCheck` runs its first tick now, not 30 s after start.
// True once that tick has run (handing its check over when `automatic` is on) within `bound`.
bool release_first_update_check(UpdateState& s, std::chrono::milliseconds bound);

}  // namespace kv::desktop
