#include "desktop/src/app_events.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/src/local_terminal.hpp"
#include "desktop/src/server_import.hpp"
#include "desktop/src/terminal_windows.hpp"
#include "desktop/src/updater_flow.hpp"
#include "desktop/src/uploads.hpp"
#include "desktop/src/window_actions.hpp"
#include "desktop/src/windows_material.hpp"

namespace kv::desktop {

void on_run_event(AppState& app, RunEvent event) {
  // Server links of the first start were queued by set-up; the page learns of them now.
  if (event == RunEvent::kReady) notify_pending_imports(app);
  // Ready has nothing to start yet; at Exit every local shell ends before the process goes.
  if (event == RunEvent::kExit && app.localTerminals) close_all(*app.localTerminals);
  // The automatic update loop holds the program by reference: it stops before the program goes.
  if (event == RunEvent::kExit && app.updates) stop_automatic_update_loop(*app.updates);
}

void on_window_event(AppState& app, const std::string& label, WindowEvent event) {
  if (event == WindowEvent::kDestroyed) on_terminal_window_destroyed(app, label);  // D1
  // Window actions: D2, the state after a resize (R3, R4) and the close request of "main" (C2).
  if (event == WindowEvent::kDestroyed) forget_window_material(app, label);
  if (event == WindowEvent::kResized) on_window_resized(app, label);
  if (event == WindowEvent::kCloseRequested && label == kMainWindow) on_main_close_requested(app);
}

void on_file_drop(AppState& app, const std::string& label, const std::vector<std::string>& paths) {
  accept_file_drop(app, label, paths);
}

}  // namespace kv::desktop
