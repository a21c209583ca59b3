#include "desktop/src/window_actions.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/src/main_window.hpp"

namespace kv::desktop {
namespace {

// The payload of the quit question: none while a tray host shows the icon, {"trayHost": false}
// without one, so that the page's question does not send the user to a tray that is not there.
Json quitQuestion(const AppState& app) { return app.trayHosted ? Json() : Json{{"trayHost", false}}; }

// The close of "main": hidden while a tray host shows the icon that brings it back. Without one
// nothing would bring it back (and a minimised window may not even show): the close is the quit
// question instead.
Err closeMain(AppState& app) {
  if (app.trayHosted) return app.shell.windowOp(kMainWindow, WindowOp::kHide);
  request_quit(app);
  return std::nullopt;
}

}  // namespace

Json serialize_window_state(bool maximized, bool fullscreen) {
  return Json{{"maximized", maximized}, {"fullscreen", fullscreen}};
}

Result<Json> window_action(AppState& app, const std::string& window, WindowAction action) {
  auto state = app.shell.windowState(window);
  if (!state) return Error::plain("window not found");
  bool maximized = state->maximized;
  bool fullscreen = state->fullscreen;
  bool isMain = window == kMainWindow;
  Err err;
  switch (action) {
    case WindowAction::kMinimize: err = app.shell.windowOp(window, WindowOp::kMinimize); break;
    case WindowAction::kToggleMaximize:
      err = app.shell.windowOp(window, maximized ? WindowOp::kUnmaximize : WindowOp::kMaximize);
      maximized = !maximized;
      break;
    case WindowAction::kToggleFullscreen:
      err = app.shell.windowOp(window, fullscreen ? WindowOp::kUnsetFullscreen : WindowOp::kSetFullscreen);
      fullscreen = !fullscreen;
      break;
    case WindowAction::kClose: err = isMain ? closeMain(app) : app.shell.windowOp(window, WindowOp::kClose); break;
    case WindowAction::kQuit:
      if (isMain) app.shell.exit(0);
      else request_quit(app);
      break;
    case WindowAction::kDrag: err = app.shell.windowOp(window, WindowOp::kStartDrag); break;
    case WindowAction::kState: break;
  }
  if (err) return *err;
  return serialize_window_state(maximized, fullscreen);
}

void request_quit(AppState& app) {
  show_main_window(app);
  if (!app.shell.windowState(kMainWindow)) return;
  app.shell.askPage(kMainWindow, kWindowQuitRequestedEvent, quitQuestion(app), kPageAnswerLimit, [&app](bool taken) {
    if (!taken) app.shell.exit(0);
  });
}

void set_tray_hosted(AppState& app, bool hosted) {
  if (app.trayHosted.exchange(hosted) == hosted) return;
  (void)app.shell.emit(kTrayHostChangedEvent, std::string(kMainWindow), Json{{"trayHost", hosted}});
}

void guarded_quit_handler(AppState& app, const std::string& itemId) {
  if (itemId == kGuardedQuitId) request_quit(app);
}

void on_window_resized(AppState& app, const std::string& label) {
  auto state = app.shell.windowState(label);
  if (!state) return;
  (void)app.shell.emit(kWindowStateChangedEvent, label, serialize_window_state(state->maximized, state->fullscreen));
}

void on_main_close_requested(AppState& app) {
  if (!app.trayHosted) return request_quit(app);
  app.shell.askPage(kMainWindow, kWindowCloseRequestedEvent, Json(), kPageAnswerLimit, [&app](bool taken) {
    if (!taken) (void)closeMain(app);
  });
}

}  // namespace kv::desktop
