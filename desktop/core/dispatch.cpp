/*
 * Looks a page's call up by name and runs the command's body, at once or as a scheduler task. An
 * exception that leaves the body becomes a failure reply.
 */
#include "desktop/core/dispatch.hpp"

#include "desktop/core/command_ctx.hpp"

#include <exception>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

void run(AppState& app, const CommandRow& cmd, const CommandCall& call) {
  CommandCtx c{app, cmd, call, Args(call.name, call.args, call.window, &app.shell), call.reply};
  try {
    cmd.body(c);
  } catch (const std::exception& e) {
    c.reply->fail(Json(fmt::format("{} task failed: {}", cmd.name, e.what())));
  } catch (...) {
    c.reply->fail(Json(fmt::format("{} task failed: unknown exception", cmd.name)));
  }
}

}  // namespace

bool invoke_handler(AppState& app, CommandCall call) {
  const CommandRow* cmd = findCommand(app.commands, call.name);
  if (!cmd) return false;
  if (!cmd->async) {
    run(app, *cmd, call);
    return true;
  }
  // The task takes the call by move, since the caller's copy ends with this function, while `app`
  // and the table row are only referred to and must outlive it.
  app.scheduler.spawn([&app, cmd, call = std::move(call)] { run(app, *cmd, call); });
  return true;
}

std::string bridgeNotFound(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace kv::desktop
