/*
 * Works through the application's shell: one existence check precedes the three window operations,
 * and a failed one does not stop the next.
 */
#include "desktop/src/main_window.hpp"

#include "desktop/core/app_state.hpp"

namespace kv::desktop {

void show_main_window(AppState& app) {
  if (!app.shell.windowState(kMainWindow)) return;
  for (WindowOp op : {WindowOp::kUnminimize, WindowOp::kShow, WindowOp::kFocus}) (void)app.shell.windowOp(kMainWindow, op);
}

Err emit_to_main(AppState& app, const std::string& event) { return app.shell.emit(event, std::string(kMainWindow), Json()); }

}  // namespace kv::desktop
