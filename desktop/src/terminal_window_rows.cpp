// The terminal_window_* commands: a local terminal detached into a window of its own and back.
#include "desktop/src/terminal_windows.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

// The handlers below dereference or pass on both tables without a further test, so this has to
// come before the calls to the terminal functions.
Err terminalWindowsMissing(const CommandCtx& c) {
  if (!c.app.localTerminals) return stateMissing("localTerminals", c.cmd);
  if (!c.app.terminalWindows) return stateMissing("terminalWindows", c.cmd);
  return std::nullopt;
}

// Replies later, since the new window is built in UI steps that end after this handler has
// returned.
void terminalWindowOpen(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = terminalWindowsMissing(c)) return c.fail(*err);
  terminal_window_open(c.app, *id, c.call.window, replyLater(c));
}

// The whole return happens inside the call, so its result is answered at once.
void terminalWindowReturn(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = terminalWindowsMissing(c)) return c.fail(*err);
  replyResult(c, terminal_window_return(c.app, *id, c.call.window));
}

// Needs no check for the tables: it reads only the calling window's state and label.
void terminalWindowContext(CommandCtx& c) { replyResult(c, terminal_window_context(c.app, c.call.window)); }

const CommandRow kRows[] = {
    {"terminal_window_open", true, "Window setup task failed", terminalWindowOpen},
    {"terminal_window_return", true, nullptr, terminalWindowReturn},
    {"terminal_window_context", true, nullptr, terminalWindowContext},
};

}  // namespace

CommandTable terminalWindowCommands() { return kRows; }

}  // namespace kv::desktop
