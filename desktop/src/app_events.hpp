// The application's reactions to the run and window events the shell reports, and to file drops.
#pragma once

#include <string>
#include <vector>

namespace kv::desktop {

struct AppState;

enum class RunEvent { kReady, kExit };
// The run-event handler: Ready after set-up, Exit when the event loop has ended.
void on_run_event(AppState& app, RunEvent event);

enum class WindowEvent { kDestroyed, kResized, kCloseRequested };
// The window-event handler, for every window. kResized comes after the shell has re-applied the
// window's outline (a resize or a scale change); kCloseRequested after it prevented the close of
// "main" (other windows close normally).
void on_window_event(AppState& app, const std::string& label, WindowEvent event);

// A completed file drop on a window, the paths in drop order; only "main" takes drops (F1 to F7).
void on_file_drop(AppState& app, const std::string& label, const std::vector<std::string>& paths);

}  // namespace kv::desktop
