// What a command body gets: the application, its row, the call, the arguments to take by the
// bridge's rules and the one-shot reply; with the helpers every family's bodies reply through.
#pragma once

#include "desktop/core/app_state.hpp"
#include "desktop/core/bridge.hpp"
#include "desktop/core/command_table.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kv::desktop {

struct CommandCtx {
  AppState& app;
  const CommandRow& cmd;
  const CommandCall& call;
  Args args;
  std::shared_ptr<ReplySlot> reply;

  void fail(const Error& e) const { reply->fail(Json(e.text())); }
};

// The first failure among taken arguments, in the table's order.
template <class... R>
Err firstError(const R&... taken) {
  Err out;
  ((out || taken.ok() ? void() : void(out = taken.error())), ...);
  return out;
}

// "state <item> is not registered for command <name>": a shared item the command needs is absent.
Error stateMissing(const char* item, const CommandRow& cmd);

// Replies a blocking job's outcome: its value or its error text; a job that failed itself replies
// the command's fixed text or the scheduler's description.
template <class T>
auto replyJob(const CommandCtx& c) {
  return [reply = c.reply, name = std::string(c.cmd.name), fixed = c.cmd.jobFailureText](JobOutcome<Result<T>> o) {
    if (!o.value) {
      reply->fail(Json(fixed ? std::string(fixed) : fmt::format("{} task failed: {}", name, o.failure)));
    } else if (!*o.value) {
      reply->fail(Json(o.value->error().text()));
    } else {
      reply->ok(std::move(**o.value));
    }
  };
}

// Replies a result now: its value, or its error text.
void replyResult(const CommandCtx& c, Result<Json> r);
// The same, for a body that answers later (after a UI-thread step or a job).
std::function<void(Result<Json>)> replyLater(const CommandCtx& c);

}  // namespace kv::desktop
