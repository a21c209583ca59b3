// Window actions from the pages, the window events the program reacts to, and quitting. Closing
// "main" only hides it while a tray host shows the icon; without one a close of "main" is a quit
// request. The program ends only when the page of "main" confirms with "quit", and every other quit
// request becomes "window-quit-requested" to that page. A page that cannot take the question (its web process
// ended or hangs, no listener) does not keep the window or the program: the close or the quit
// then goes ahead as confirmed.
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/core/bridge.hpp"
#include "base/errors.hpp"

#include <chrono>
#include <string>

namespace kv::desktop {

struct AppState;

inline constexpr const char* kWindowStateChangedEvent = "window-state-changed";
inline constexpr const char* kWindowCloseRequestedEvent = "window-close-requested";
inline constexpr const char* kWindowQuitRequestedEvent = "window-quit-requested";
inline constexpr const char* kTrayHostChangedEvent = "tray-host-changed";
inline constexpr const char* kGuardedQuitId = "guarded-quit";
// How long the page of "main" has to take a close or quit question.
inline constexpr auto kPageAnswerLimit = std::chrono::seconds(5);

// {"maximized":…,"fullscreen":…}, keys in that order.
Json serialize_window_state(bool maximized, bool fullscreen);
// window_action for the calling window: acts, then replies the state the action leaves.
Result<Json> window_action(AppState& app, const std::string& window, WindowAction action);
// Brings "main" forward and asks its page to confirm quitting; nothing without "main". Exits with
// 0 when the page does not take the question. Without a tray host the question's payload is
// {"trayHost": false}, else null.
void request_quit(AppState& app);
// Whether a tray host shows the icon (closing "main" hides it only then). A change is told to the
// page of "main" as "tray-host-changed" {"trayHost": …}, so that what its × says stays true.
void set_tray_hosted(AppState& app, bool hosted);
// The application-wide menu handler: "guarded-quit" is a quit request, other ids are ignored.
void guarded_quit_handler(AppState& app, const std::string& itemId);
// R3 and R4 of a resize or scale change (the shell has re-applied the outline): the window's own
// label gets its state.
void on_window_resized(AppState& app, const std::string& label);
// C2: a close request of "main" (prevented by the shell) is asked of its page; closed as "close"
// would when the page does not take the question. Without a tray host it is the quit question.
void on_main_close_requested(AppState& app);

// window_action and set_window_material, on the calling window.
CommandTable windowCommands();

}  // namespace kv::desktop
