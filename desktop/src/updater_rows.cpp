// The update_* commands: each answers at once from the self-updater's record (made by set-up).
#include "desktop/src/updater_commands.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

// The value is the status on success and the error on failure, and it is moved out, so r is spent
// afterwards.
void replyUpdate(const CommandCtx& c, UpdateReply r) {
  if (r.ok) c.reply->ok(std::move(r.value));
  else c.reply->fail(std::move(r.value));
}

// Runs a command that takes no arguments, after checking that the updater's record exists; body
// may therefore use app.updates unchecked.
void updateCommand(CommandCtx& c, UpdateReply (*body)(AppState&)) {
  if (!c.app.updates) return c.fail(stateMissing("updates", c.cmd));
  replyUpdate(c, body(c.app));
}

// Kept apart from updateCommand because its body needs a value. The argument is checked before the
// record, so a bad one is reported first.
void updateConfigure(CommandCtx& c) {
  auto automatic = c.args.boolean("automatic");
  if (auto err = firstError(automatic)) return c.fail(*err);
  if (!c.app.updates) return c.fail(stateMissing("updates", c.cmd));
  replyUpdate(c, update_configure(c.app, *automatic));
}

const CommandRow kRows[] = {
    {"update_status", false, nullptr, [](CommandCtx& c) { updateCommand(c, update_status); }},
    {"update_configure", false, nullptr, updateConfigure},
    {"update_check", false, nullptr, [](CommandCtx& c) { updateCommand(c, update_check); }},
    {"update_download", false, nullptr, [](CommandCtx& c) { updateCommand(c, update_download); }},
    {"update_install", false, nullptr, [](CommandCtx& c) { updateCommand(c, update_install); }},
};

}  // namespace

// The rows have static storage, so they remain valid after this returns.
CommandTable updateCommands() { return kRows; }

}  // namespace kv::desktop
