// The command dispatcher: every command the web UI sends, by name, with its arguments taken by the
// bridge's rules, answered exactly once. Synchronous commands run inside invoke_handler on the UI
// thread; asynchronous ones run as tasks, their blocking work as jobs.
#pragma once

#include "desktop/core/app_state.hpp"
#include "desktop/core/bridge.hpp"

#include <string_view>
#include <vector>

namespace kv::desktop {

// Handles a call from a page. Returns false, without replying, for a name that is not a command;
// the bridge then replies "Command <name> not found" (bridgeNotFound).
bool invoke_handler(AppState& app, CommandCall call);
std::string bridgeNotFound(std::string_view name);

// The names of the command table, in its order.
std::vector<std::string_view> commandNames();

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
