// Terminal windows: a local terminal moved out of "main" into a window of its own and back, the
// owner kept right when such a window is destroyed, and every page told by
// "terminal-window-changed".
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/core/app_state.hpp"
#include "desktop/src/local_terminal.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv::desktop {

// The session ids whose move is under way.
struct TerminalWindows {
  std::mutex mu;
  std::set<std::string> moving;
};

// One move under way; releasing it (destruction) takes the id out of the set.
class TerminalMoveGuard {
 public:
  TerminalMoveGuard(std::shared_ptr<TerminalWindows> windows, std::string id)
      : windows_(std::move(windows)), id_(std::move(id)) {}
  ~TerminalMoveGuard();
  TerminalMoveGuard(const TerminalMoveGuard&) = delete;
  TerminalMoveGuard& operator=(const TerminalMoveGuard&) = delete;

 private:
  std::shared_ptr<TerminalWindows> windows_;
  std::string id_;
};

Result<std::string> terminal_window_label(const std::string& sessionId);
std::optional<std::string> session_id_from_label(const std::string& label);
Result<std::shared_ptr<TerminalMoveGuard>> begin_terminal_move(const std::shared_ptr<TerminalWindows>& windows,
                                                               const std::string& sessionId);
// The sessions owned by `label` given back to "main"; none for "main" itself.
std::vector<std::string> reassign_window_sessions(LocalTerminals& terminals, const std::string& label);
// Window-event step D1: sessions of a destroyed terminal window go back to "main".
void on_terminal_window_destroyed(AppState& app, const std::string& label);
Err emit_terminal_window_changed(AppState& app, const std::string& sessionId, const std::string& label,
                                 bool activate);

using CommandReply = std::function<void(Result<Json>)>;
// Both run as tasks and reply once through `reply`; `window` is the calling window's label.
void terminal_window_open(AppState& app, const std::string& sessionId, const std::string& window, CommandReply reply);
Result<Json> terminal_window_return(AppState& app, const std::string& sessionId, const std::string& window);
Result<Json> terminal_window_context(AppState& app, const std::string& window);

// terminal_window_open, terminal_window_return and terminal_window_context.
CommandTable terminalWindowCommands();

}  // namespace kv::desktop
