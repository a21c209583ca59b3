// The local_terminal_* commands: their arguments taken, then the bodies of local_terminal_commands
// on the application's local terminals.
#include "desktop/src/local_terminal_commands.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

// Runs a local-terminal body as a blocking job; its arguments were taken.
template <class Body>
void terminalJob(CommandCtx& c, Body body) {
  // Checked before the job is queued, so missing state is answered at once. The job holds its own
  // copies of the registry handle and the body, because it may run after this function has
  // returned.
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  c.app.scheduler.runJob<Result<Json>>([reg = c.app.localTerminals, body = std::move(body)] { return body(*reg); },
                                       replyJob<Json>(c));
}

void localTerminalOpen(CommandCtx& c) {
  // Three cases are kept apart: a bad value fails the command here, an absent one reaches the body
  // as nullopt, and a given one as its number.
  auto cols = c.args.optU16("cols");
  auto rows = c.args.optU16("rows");
  if (auto err = firstError(cols, rows)) return c.fail(*err);
  terminalJob(c, [cols = *cols, rows = *rows](LocalTerminals& r) { return open_local_terminal(r, cols, rows); });
}

void localTerminalList(CommandCtx& c) {
  // The body returns plain Json, so the lambda names Result<Json> as its return type to match what
  // the job delivers.
  terminalJob(c, [](LocalTerminals& r) -> Result<Json> { return list_local_terminals(r); });
}

void localTerminalClose(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  if (auto err = firstError(id)) return c.fail(*err);
  // The id is copied into the lambda; a reference to the local `id` would dangle once the handler
  // returns.
  terminalJob(c, [id = *id](LocalTerminals& r) { return close_local_terminal(r, id); });
}

void localTerminalRead(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  auto cursor = c.args.optU64("cursor");
  if (auto err = firstError(id, cursor)) return c.fail(*err);
  // The calling window's label is copied along with the arguments, since the job must not depend
  // on this call's context. An absent cursor stays nullopt for the body to interpret.
  terminalJob(c, [id = *id, cursor = *cursor, w = c.call.window](LocalTerminals& r) {
    return read_local_terminal(r, id, cursor, w);
  });
}

void localTerminalWrite(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  auto data = c.args.text("data");
  if (auto err = firstError(id, data)) return c.fail(*err);
  terminalJob(c, [id = *id, data = *data, w = c.call.window](LocalTerminals& r) {
    return write_local_terminal(r, id, data, w);
  });
}

void localTerminalResize(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  // Unlike in open, both sizes are required here: the body takes plain numbers and has no case for
  // an absent one.
  auto cols = c.args.u16("cols");
  auto rows = c.args.u16("rows");
  if (auto err = firstError(id, cols, rows)) return c.fail(*err);
  terminalJob(c, [id = *id, cols = *cols, rows = *rows, w = c.call.window](LocalTerminals& r) {
    return resize_local_terminal(r, id, cols, rows, w);
  });
}

void localTerminalSubscribe(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  auto cursor = c.args.optU64("cursor");
  auto channel = c.args.channel("onOutput");
  if (auto err = firstError(id, cursor, channel)) return c.fail(*err);
  // This handler does not go through terminalJob, so it makes the same state check itself before
  // dereferencing the registry. The result is replied directly from the task.
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  replyResult(c, subscribe_local_terminal(*c.app.localTerminals, *id, *cursor, *channel, c.call.window));
}

void localTerminalAck(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  auto sub = c.args.text("subscriptionId");
  auto sequence = c.args.u64("sequence");
  if (auto err = firstError(id, sub, sequence)) return c.fail(*err);
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  // The acknowledgement names the session, the subscription and the frame's sequence number. The
  // output stream keeps one frame in flight per subscription and sends no further one while that
  // is set.
  replyResult(c, ack_local_terminal(*c.app.localTerminals, *id, *sub, *sequence, c.call.window));
}

void localTerminalUnsubscribe(CommandCtx& c) {
  auto id = c.args.text("sessionId");
  auto sub = c.args.text("subscriptionId");
  if (auto err = firstError(id, sub)) return c.fail(*err);
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  // Unsubscribing has no error result, so the body's Json is replied as a success without
  // replyResult.
  c.reply->ok(unsubscribe_local_terminal(*c.app.localTerminals, *id, *sub, c.call.window));
}

// The first six handlers go through terminalJob; the last three call their bodies directly.
const CommandRow kRows[] = {
    {"local_terminal_open", true, nullptr, localTerminalOpen},
    {"local_terminal_list", true, nullptr, localTerminalList},
    {"local_terminal_read", true, nullptr, localTerminalRead},
    {"local_terminal_write", true, nullptr, localTerminalWrite},
    {"local_terminal_resize", true, nullptr, localTerminalResize},
    {"local_terminal_close", true, nullptr, localTerminalClose},
    {"local_terminal_subscribe", true, nullptr, localTerminalSubscribe},
    {"local_terminal_ack", true, nullptr, localTerminalAck},
    {"local_terminal_unsubscribe", true, nullptr, localTerminalUnsubscribe},
};

}  // namespace

CommandTable localTerminalCommands() { return kRows; }

}  // namespace kv::desktop
