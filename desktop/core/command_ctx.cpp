/*
 * Turns a command's Result into its reply, either at once or from a callback that finishes later.
 */
#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {

Error stateMissing(const char* item, const CommandRow& cmd) {
  return Error::plain(fmt::format("state {} is not registered for command {}", item, cmd.name));
}

void replyResult(const CommandCtx& c, Result<Json> r) {
  if (r) c.reply->ok(std::move(*r));
  else c.fail(r.error());
}

std::function<void(Result<Json>)> replyLater(const CommandCtx& c) {
  // Holds the reply slot alone, not the context, so it can run after the call has returned.
  return [reply = c.reply](Result<Json> r) {
    if (r) reply->ok(std::move(*r));
    else reply->fail(Json(r.error().text()));
  };
}

}  // namespace kv::desktop
