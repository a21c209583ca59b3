// The commands on the calling window: set_window_material and window_action.
#include "desktop/src/window_actions.hpp"
#include "desktop/src/windows_material.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

// Replies at once with the state that window_action leaves. A bad "action" fails the call before
// the window is touched.
void windowAction(CommandCtx& c) {
  auto action = c.args.windowAction("action");
  if (auto err = firstError(action)) return c.fail(*err);
  replyResult(c, window_action(c.app, c.call.window, *action));
}

// All three arguments are read before the check, so nothing is applied if one is bad. The reply is
// handed on as a callback, because the answer comes later from the UI step.
void setWindowMaterial(CommandCtx& c) {
  auto transparency = c.args.number("transparency");
  auto blur = c.args.number("blur");
  auto theme = c.args.theme("theme");
  if (auto err = firstError(transparency, blur, theme)) return c.fail(*err);
  set_window_material(c.app, c.call.window, *transparency, *blur, *theme, replyLater(c));
}

const CommandRow kRows[] = {
    {"set_window_material", true, "Window material task failed", setWindowMaterial},
    {"window_action", true, nullptr, windowAction},
};

}  // namespace

CommandTable windowCommands() { return kRows; }

}  // namespace kv::desktop
