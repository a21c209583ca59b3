#include "desktop/core/dispatch.hpp"

#include "desktop/src/local_terminal_commands.hpp"
#include "desktop/src/runtime_commands.hpp"
#include "desktop/src/terminal_windows.hpp"
#include "desktop/src/runtime_service.hpp"
#include "desktop/src/server_import.hpp"
#include "desktop/src/site_commands.hpp"
#include "desktop/src/window_actions.hpp"
#include "desktop/src/windows_material.hpp"
#include "desktop/src/downloads.hpp"
#include "desktop/src/uploads.hpp"
#include "desktop/src/updater_commands.hpp"
#include "desktop/src/updater_flow.hpp"

#include <exception>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

struct Command;

struct Ctx {
  AppState& app;
  const Command& cmd;
  const CommandCall& call;
  Args args;
  std::shared_ptr<ReplySlot> reply;

  void fail(const Error& e) const { reply->fail(Json(e.text())); }
};

struct Command {
  const char* name;
  bool async;
  // What a failed blocking job replies; nullptr: "<name> task failed: <reason>".
  const char* jobFailureText;
  void (*body)(Ctx&);
};

// The first failure among taken arguments, in the table's order.
template <class... R>
Err firstError(const R&... taken) {
  Err out;
  ((out || taken.ok() ? void() : void(out = taken.error())), ...);
  return out;
}

Error stateMissing(const char* item, const Command& cmd) {
  return Error::plain(fmt::format("state {} is not registered for command {}", item, cmd.name));
}

// Replies a blocking job's outcome: its value or its error text; a job that failed itself replies
// the command's fixed text or the scheduler's description.
template <class T>
auto replyJob(const Ctx& c) {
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

void appInfo(Ctx& c) {
  if (!c.app.runtime) return c.fail(stateMissing("runtime", c.cmd));
  auto rt = c.app.runtime;
  c.app.scheduler.runJob<Result<Json>>(
      [rt]() -> Result<Json> {
        auto info = collect_app_info(*rt);
        if (!info) return info.error();
        return info->toJson();
      },
      replyJob<Json>(c));
}

void runtimeRequest(Ctx& c) {
  auto method = c.args.text("method");
  auto params = c.args.any("params");
  if (auto err = firstError(method, params)) return c.fail(*err);
  if (!c.app.runtime) return c.fail(stateMissing("runtime", c.cmd));
  if (!isValidRuntimeMethod(*method)) return c.fail(Error::plain("Invalid runtime method"));
  auto rt = c.app.runtime;
  c.app.scheduler.runJob<Result<Json>>(
      [rt, m = std::move(*method), p = std::move(*params)] { return send_runtime_request(m, p, *rt); },
      replyJob<Json>(c));
}

// ---- Local terminals and terminal windows: arguments taken here, bodies in
// src/local_terminal_commands and src/terminal_windows.

void replyResult(const Ctx& c, Result<Json> r) {
  if (r) c.reply->ok(std::move(*r));
  else c.fail(r.error());
}

// Runs a local-terminal body as a blocking job; its arguments were taken.
template <class Body>
void terminalJob(Ctx& c, Body body) {
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  c.app.scheduler.runJob<Result<Json>>([reg = c.app.localTerminals, body = std::move(body)] { return body(*reg); },
                                       replyJob<Json>(c));
}

void localTerminalOpen(Ctx& c) {
  auto cols = c.args.optU16("cols");
  auto rows = c.args.optU16("rows");
  if (auto err = firstError(cols, rows)) return c.fail(*err);
  terminalJob(c, [cols = *cols, rows = *rows](LocalTerminals& r) { return open_local_terminal(r, cols, rows); });
}

void localTerminalList(Ctx& c) {
  terminalJob(c, [](LocalTerminals& r) -> Result<Json> { return list_local_terminals(r); });
}

void localTerminalClose(Ctx& c) {
  auto id = c.args.text("sessionId");
  if (auto err = firstError(id)) return c.fail(*err);
  terminalJob(c, [id = *id](LocalTerminals& r) { return close_local_terminal(r, id); });
}

void localTerminalRead(Ctx& c) {
  auto id = c.args.text("sessionId");
  auto cursor = c.args.optU64("cursor");
  if (auto err = firstError(id, cursor)) return c.fail(*err);
  terminalJob(c, [id = *id, cursor = *cursor, w = c.call.window](LocalTerminals& r) {
    return read_local_terminal(r, id, cursor, w);
  });
}

void localTerminalWrite(Ctx& c) {
  auto id = c.args.text("sessionId");
  auto data = c.args.text("data");
  if (auto err = firstError(id, data)) return c.fail(*err);
  terminalJob(c, [id = *id, data = *data, w = c.call.window](LocalTerminals& r) {
    return write_local_terminal(r, id, data, w);
  });
}

void localTerminalResize(Ctx& c) {
  auto id = c.args.text("sessionId");
  auto cols = c.args.u16("cols");
  auto rows = c.args.u16("rows");
  if (auto err = firstError(id, cols, rows)) return c.fail(*err);
  terminalJob(c, [id = *id, cols = *cols, rows = *rows, w = c.call.window](LocalTerminals& r) {
    return resize_local_terminal(r, id, cols, rows, w);
  });
}

void localTerminalSubscribe(Ctx& c) {
  auto id = c.args.text("sessionId");
  auto cursor = c.args.optU64("cursor");
  auto channel = c.args.channel("onOutput");
  if (auto err = firstError(id, cursor, channel)) return c.fail(*err);
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  replyResult(c, subscribe_local_terminal(*c.app.localTerminals, *id, *cursor, *channel, c.call.window));
}

void localTerminalAck(Ctx& c) {
  auto id = c.args.text("sessionId");
  auto sub = c.args.text("subscriptionId");
  auto sequence = c.args.u64("sequence");
  if (auto err = firstError(id, sub, sequence)) return c.fail(*err);
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  replyResult(c, ack_local_terminal(*c.app.localTerminals, *id, *sub, *sequence, c.call.window));
}

void localTerminalUnsubscribe(Ctx& c) {
  auto id = c.args.text("sessionId");
  auto sub = c.args.text("subscriptionId");
  if (auto err = firstError(id, sub)) return c.fail(*err);
  if (!c.app.localTerminals) return c.fail(stateMissing("localTerminals", c.cmd));
  c.reply->ok(unsubscribe_local_terminal(*c.app.localTerminals, *id, *sub, c.call.window));
}

Err terminalWindowsMissing(const Ctx& c) {
  if (!c.app.localTerminals) return stateMissing("localTerminals", c.cmd);
  if (!c.app.terminalWindows) return stateMissing("terminalWindows", c.cmd);
  return std::nullopt;
}

void terminalWindowOpen(Ctx& c) {
  auto id = c.args.text("sessionId");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = terminalWindowsMissing(c)) return c.fail(*err);
  terminal_window_open(c.app, *id, c.call.window, [reply = c.reply](Result<Json> r) {
    if (r) reply->ok(std::move(*r));
    else reply->fail(Json(r.error().text()));
  });
}

void terminalWindowReturn(Ctx& c) {
  auto id = c.args.text("sessionId");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = terminalWindowsMissing(c)) return c.fail(*err);
  replyResult(c, terminal_window_return(c.app, *id, c.call.window));
}

void terminalWindowContext(Ctx& c) { replyResult(c, terminal_window_context(c.app, c.call.window)); }

// ---- end of local terminals and terminal windows

// ---- Window actions, window material, the site and the key-file dialog: bodies in
// src/window_actions, src/windows_material and src/site_commands.

std::function<void(Result<Json>)> replyLater(const Ctx& c) {
  return [reply = c.reply](Result<Json> r) {
    if (r) reply->ok(std::move(*r));
    else reply->fail(Json(r.error().text()));
  };
}

void windowAction(Ctx& c) {
  auto action = c.args.windowAction("action");
  if (auto err = firstError(action)) return c.fail(*err);
  replyResult(c, window_action(c.app, c.call.window, *action));
}

void setWindowMaterial(Ctx& c) {
  auto transparency = c.args.number("transparency");
  auto blur = c.args.number("blur");
  auto theme = c.args.theme("theme");
  if (auto err = firstError(transparency, blur, theme)) return c.fail(*err);
  set_window_material(c.app, c.call.window, *transparency, *blur, *theme, replyLater(c));
}

// ---- end of window actions

// ---- File transfers: arguments taken here, bodies in src/uploads* and src/downloads*.

Err transfersMissing(const Ctx& c, bool runtime) {
  if (!c.app.uploads) return stateMissing("uploads", c.cmd);
  if (!c.app.downloads) return stateMissing("downloads", c.cmd);
  if (runtime && !c.app.runtime) return stateMissing("runtime", c.cmd);
  return std::nullopt;
}

void uploadsTakePending(Ctx& c) {
  auto batchId = c.args.optText("batchId");
  if (auto err = firstError(batchId)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  uploads_take_pending(c.app, *batchId, replyLater(c));
}

void uploadsSelect(Ctx& c) {
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  uploads_select(c.app, c.call.window, replyLater(c));
}

void uploadsDiscard(Ctx& c) {
  auto ids = c.args.textArray("ids");
  if (auto err = firstError(ids)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, uploads_discard(*c.app.uploads, *ids));
}

void uploadStart(Ctx& c) {
  auto selectionId = c.args.text("selectionId");
  auto sessionId = c.args.text("sessionId");
  auto remoteDir = c.args.text("remoteDir");
  if (auto err = firstError(selectionId, sessionId, remoteDir)) return c.fail(*err);
  if (auto err = transfersMissing(c, true)) return c.fail(*err);
  replyResult(c, upload_start(c.app, *selectionId, *sessionId, *remoteDir));
}

void uploadStatus(Ctx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, upload_status(*c.app.uploads, *id));
}

void uploadResolve(Ctx& c) {
  auto id = c.args.text("id");
  auto choice = c.args.text("choice");
  auto name = c.args.optText("name");
  if (auto err = firstError(id, choice, name)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, upload_resolve(*c.app.uploads, *id, *choice, *name));
}

void uploadCancel(Ctx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, upload_cancel(*c.app.uploads, *id));
}

void downloadStart(Ctx& c) {
  auto sessionId = c.args.text("sessionId");
  auto path = c.args.text("path");
  auto archiveId = c.args.optText("archiveId");
  if (auto err = firstError(sessionId, path, archiveId)) return c.fail(*err);
  if (auto err = transfersMissing(c, true)) return c.fail(*err);
  download_start(c.app, c.call.window, *sessionId, *path, *archiveId, replyLater(c));
}

void downloadStatus(Ctx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, download_status(*c.app.downloads, *id));
}

void downloadCancel(Ctx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, download_cancel(*c.app.downloads, *id));
}

// ---- end of file transfers

// ---- Update commands: bodies in src/updater_commands.

void replyUpdate(const Ctx& c, UpdateReply r) {
  if (r.ok) c.reply->ok(std::move(r.value));
  else c.reply->fail(std::move(r.value));
}

void updateCommand(Ctx& c, UpdateReply (*body)(AppState&)) {
  if (!c.app.updates) return c.fail(stateMissing("updates", c.cmd));
  replyUpdate(c, body(c.app));
}

void updateConfigure(Ctx& c) {
  auto automatic = c.args.boolean("automatic");
  if (auto err = firstError(automatic)) return c.fail(*err);
  if (!c.app.updates) return c.fail(stateMissing("updates", c.cmd));
  replyUpdate(c, update_configure(c.app, *automatic));
}

// ---- end of update commands

const Command kCommands[] = {
    {"app_info", true, "Runtime metadata task failed", appInfo},
    {"local_terminal_open", true, nullptr, localTerminalOpen},
    {"local_terminal_list", true, nullptr, localTerminalList},
    {"local_terminal_read", true, nullptr, localTerminalRead},
    {"local_terminal_write", true, nullptr, localTerminalWrite},
    {"local_terminal_resize", true, nullptr, localTerminalResize},
    {"local_terminal_close", true, nullptr, localTerminalClose},
    {"local_terminal_subscribe", true, nullptr, localTerminalSubscribe},
    {"local_terminal_ack", true, nullptr, localTerminalAck},
    {"local_terminal_unsubscribe", true, nullptr, localTerminalUnsubscribe},
    {"terminal_window_open", true, "Window setup task failed", terminalWindowOpen},
    {"terminal_window_return", true, nullptr, terminalWindowReturn},
    {"terminal_window_context", true, nullptr, terminalWindowContext},
    {"uploads_take_pending", true, nullptr, uploadsTakePending},
    {"uploads_select", true, nullptr, uploadsSelect},
    {"uploads_discard", false, nullptr, uploadsDiscard},
    {"upload_start", false, nullptr, uploadStart},
    {"upload_status", false, nullptr, uploadStatus},
    {"upload_resolve", false, nullptr, uploadResolve},
    {"upload_cancel", false, nullptr, uploadCancel},
    {"download_start", true, nullptr, downloadStart},
    {"download_status", false, nullptr, downloadStatus},
    {"download_cancel", false, nullptr, downloadCancel},
    {"update_status", false, nullptr, [](Ctx& c) { updateCommand(c, update_status); }},
    {"update_configure", false, nullptr, updateConfigure},
    {"update_check", false, nullptr, [](Ctx& c) { updateCommand(c, update_check); }},
    {"update_download", false, nullptr, [](Ctx& c) { updateCommand(c, update_download); }},
    {"update_install", false, nullptr, [](Ctx& c) { updateCommand(c, update_install); }},
    {"runtime_request", true, "Local service task failed", runtimeRequest},
    {"take_pending_server_imports", false, nullptr, [](Ctx& c) { c.reply->ok(take_pending_server_imports(c.app.imports)); }},
    {"set_window_material", true, "Window material task failed", setWindowMaterial},
    {"window_action", true, nullptr, windowAction},
    {"select_key_file", true, "File selection task failed",
     [](Ctx& c) { select_key_file(c.app, c.call.window, replyLater(c)); }},
    {"open_harrowmerle_site", true, "Website opening task failed",
     [](Ctx& c) { open_harrowmerle_site(c.app, replyLater(c)); }},
};

const Command* findCommand(std::string_view name) {
  for (const auto& cmd : kCommands)
    if (name == cmd.name) return &cmd;
  return nullptr;
}

void run(AppState& app, const Command& cmd, const CommandCall& call) {
  Ctx c{app, cmd, call, Args(call.name, call.args, call.window, &app.shell), call.reply};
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
  const Command* cmd = findCommand(call.name);
  if (!cmd) return false;
  if (!cmd->async) {
    run(app, *cmd, call);
    return true;
  }
  app.scheduler.spawn([&app, cmd, call = std::move(call)] { run(app, *cmd, call); });
  return true;
}

std::string bridgeNotFound(std::string_view name) { return fmt::format("Command {} not found", name); }

std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> out;
  for (const auto& cmd : kCommands) out.push_back(cmd.name);
  return out;
}

void on_run_event(AppState& app, RunEvent event) {
  // Server links of the first start were queued by set-up; the page learns of them now.
  if (event == RunEvent::kReady) notify_pending_imports(app);
  // Ready has nothing to start yet; at Exit every local shell ends before the process goes.
  if (event == RunEvent::kExit && app.localTerminals) close_all(*app.localTerminals);
  // The automatic update loop holds the program by reference: it stops before the program goes.
  if (event == RunEvent::kExit && app.updates) stop_automatic_update_loop(*app.updates);
}

void on_window_event(AppState& app, const std::string& label, WindowEvent event) {
  if (event == WindowEvent::kDestroyed) on_terminal_window_destroyed(app, label);  // D1
  // Window actions: D2, the state after a resize (R3, R4) and the close request of "main" (C2).
  if (event == WindowEvent::kDestroyed) forget_window_material(app, label);
  if (event == WindowEvent::kResized) on_window_resized(app, label);
  if (event == WindowEvent::kCloseRequested && label == kMainWindow) on_main_close_requested(app);
}

void on_file_drop(AppState& app, const std::string& label, const std::vector<std::string>& paths) {
  accept_file_drop(app, label, paths);
}

}  // namespace kv::desktop
