// Window actions from the pages, the window events the program reacts to, and quitting. Closing
// "main" only hides it; the program ends only when the page of "main" confirms with "quit", and
// every other quit request becomes "window-quit-requested" to that page.
#pragma once

#include "desktop/core/bridge.hpp"
#include "base/errors.hpp"

#include <string>

namespace kv::desktop {

struct AppState;

inline constexpr const char* kWindowStateChangedEvent = "window-state-changed";
inline constexpr const char* kWindowCloseRequestedEvent = "window-close-requested";
inline constexpr const char* kWindowQuitRequestedEvent = "window-quit-requested";
inline constexpr const char* kGuardedQuitId = "guarded-quit";

// {"maximized":…,"fullscreen":…}, keys in that order.
Json serialize_window_state(bool maximized, bool fullscreen);
// window_action for the calling window: acts, then replies the state the action leaves.
Result<Json> window_action(AppState& app, const std::string& window, WindowAction action);
// Brings "main" forward and asks its page to confirm quitting; nothing without "main".
void request_quit(AppState& app);
// The application-wide menu handler: "guarded-quit" is a quit request, other ids are ignored.
void guarded_quit_handler(AppState& app, const std::string& itemId);
// R3 and R4 of a resize or scale change (the shell has re-applied the outline): the window's own
// label gets its state.
void on_window_resized(AppState& app, const std::string& label);
// C2: a close request of "main" (prevented by the shell) is asked of its page.
void on_main_close_requested(AppState& app);

}  // namespace kv::desktop
