/*
 * Answers the update commands without waiting for network work: check and download hand it to a
 * begin_ function and reply with a snapshot taken right after.
 */
#include "desktop/src/updater_commands.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/src/updater_flow.hpp"

namespace kv::desktop {

namespace {

UpdateReply failed(const CommandError& e) { return {false, commandErrorValue(e)}; }
UpdateReply snapshot(UpdateState& s) { return {true, update_status_snapshot(s).toJson()}; }

}  // namespace

UpdateReply update_status(AppState& app) { return snapshot(*app.updates); }

UpdateReply update_configure(AppState& app, bool automatic) {
  auto& s = app.updates;
  UpdateStatus copy;
  {
    std::lock_guard lock(s->mu);
    // Written before the flag changes, so a failed write leaves the status as it was.
    if (auto e = writeUpdateSettings(s->settingsPath, automatic)) return failed(*e);
    s->status.automatic = automatic;
    // Copied before the check starts, so the reply does not show "checking".
    copy = s->status;
  }
  emit_update_status(app, *s);
  if (automatic) begin_update_check(app, s, true);
  return {true, copy.toJson()};
}

UpdateReply update_check(AppState& app) {
  begin_update_check(app, app.updates, false);
  return snapshot(*app.updates);
}

UpdateReply update_download(AppState& app) {
  begin_update_download(app, app.updates);
  return snapshot(*app.updates);
}

}  // namespace kv::desktop
