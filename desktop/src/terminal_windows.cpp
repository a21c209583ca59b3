/*
 * Moves a local terminal session between "main" and a window of its own. The window label is
 * derived from the session id and can be turned back into it, so no separate map is kept. An open
 * checks the caller, marks the move, hands the session to the new label, then creates, prepares
 * and shows the window in that order; a failure after the hand-over gives the session back to
 * "main". A return destroys the window first and then reassigns the session. Where locks nest, the
 * order is terminals.mu, infoMu, outputMu.
 */
#include "desktop/src/terminal_windows.hpp"

#include "desktop/core/ui_step.hpp"
#include "desktop/src/main_window.hpp"

#include <future>

namespace kv::desktop {
namespace {

// The lengths of this prefix (9) and the next (6) are written as plain numbers in the label
// functions below; change them together.
constexpr const char* kLabelPrefix = "terminal-";
constexpr const char* kSessionPrefix = "local-";

Error plain(std::string text) { return Error::plain(std::move(text)); }

WindowDefinition terminalWindowDefinition(const std::string& label, const std::string& sessionId) {
  WindowDefinition def;
  def.label = label;
  // The id goes into the query unescaped, which works because terminal_window_label has admitted
  // only letters, digits and hyphens.
  def.url = "index.html?terminalSession=" + sessionId;
  def.title = "Локальный терминал — Kestrelvane";
  def.width = 1040;
  def.height = 700;
  def.minWidth = 480;
  def.minHeight = 320;
  def.resizable = true;
  def.centered = true;
  // Stays hidden until setUpNewWindow has prepared the frame and showNewWindow shows it.
  def.visible = false;
  def.decorated = false;
  def.transparent = true;
  return def;
}

// The session's owner becomes `label`; a change drops the old window's subscription.
Err takeSession(AppState& app, const std::string& sessionId, const std::string& label) {
  auto s = find_session(*app.localTerminals, sessionId);
  if (!s) return s.error();
  std::lock_guard info((*s)->infoMu);
  // Already the owner: the subscription is kept and nothing advances.
  if ((*s)->info.windowLabel == label) return std::nullopt;
  (*s)->info.windowLabel = label;
  {
    std::lock_guard out((*s)->outputMu);
    (*s)->output.subscription.reset();
  }
  (*s)->advance();
  return std::nullopt;
}

// A failed open: the window goes (its failure ignored) and the session comes back to "main".
void abandonOpen(AppState& app, const std::string& label, bool destroy) {
  // `destroy` is false when creation itself failed, as there is then no window to remove.
  if (destroy) app.shell.windowOp(label, WindowOp::kDestroy);
  on_terminal_window_destroyed(app, label);
}

bool isBrokenPromise(const std::string& failure) {
  return failure == std::future_error(std::future_errc::broken_promise).what();
}

}  // namespace

// Takes windows_->mu, which is not recursive, so the last reference to a guard must not be dropped
// by code already holding that lock.
TerminalMoveGuard::~TerminalMoveGuard() {
  std::lock_guard lock(windows_->mu);
  windows_->moving.erase(id_);
}

// Accepts "local-" followed by 1 to 90 ASCII letters, digits or hyphens: "local-7" gives
// "terminal-local-7", while "local-" alone is too short at 6 characters.
Result<std::string> terminal_window_label(const std::string& id) {
  bool ok = id.size() >= 7 && id.size() <= 96 && id.compare(0, 6, kSessionPrefix) == 0;
  for (size_t i = 0; ok && i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  if (!ok) return plain("Недействительный локальный терминал");
  return kLabelPrefix + id;
}

// The inverse of terminal_window_label: "terminal-local-7" gives "local-7". The rest is validated
// again, so "terminal-x" and "main" both give nullopt.
std::optional<std::string> session_id_from_label(const std::string& label) {
  if (label.size() < 9 || label.compare(0, 9, kLabelPrefix) != 0) return std::nullopt;
  std::string id = label.substr(9);
  if (!terminal_window_label(id)) return std::nullopt;
  return id;
}

Result<std::shared_ptr<TerminalMoveGuard>> begin_terminal_move(const std::shared_ptr<TerminalWindows>& windows,
                                                               const std::string& sessionId) {
  {
    std::lock_guard lock(windows->mu);
    // insert reports false for an id already present, so a second move of the same session is
    // refused at once and does not wait.
    if (!windows->moving.insert(sessionId).second) return plain("Перенос терминала уже выполняется");
  }
  return std::make_shared<TerminalMoveGuard>(windows, sessionId);
}

// Returns the ids so that the caller can send events after terminals.mu has been released.
std::vector<std::string> reassign_window_sessions(LocalTerminals& terminals, const std::string& label) {
  std::vector<std::string> moved;
  if (label == kMainWindow) return moved;
  std::lock_guard lock(terminals.mu);
  for (auto& [id, s] : terminals.sessions) {
    std::lock_guard info(s->infoMu);
    if (s->info.windowLabel != label) continue;
    s->info.windowLabel = kMainWindow;
    {
      std::lock_guard out(s->outputMu);
      s->output.subscription.reset();
    }
    s->advance();
    moved.push_back(id);
  }
  return moved;
}

void on_terminal_window_destroyed(AppState& app, const std::string& label) {
  // Labels that are not terminal windows, "main" among them, are ignored here.
  if (!session_id_from_label(label) || !app.localTerminals) return;
  for (const auto& id : reassign_window_sessions(*app.localTerminals, label))
    emit_terminal_window_changed(app, id, kMainWindow, false);
}

Err emit_terminal_window_changed(AppState& app, const std::string& sessionId, const std::string& label,
                                 bool activate) {
  return app.shell.emit("terminal-window-changed", std::nullopt,
                        Json{{"sessionId", sessionId}, {"windowLabel", label}, {"activate", activate}});
}

namespace {

// Steps 1 to 6 of an open decided; the window is made on the UI thread, set up there, then shown.
struct OpenMove {
  // Held by reference, so the AppState must outlive every step of the move.
  AppState& app;
  std::string sessionId;
  std::string label;
  std::shared_ptr<TerminalMoveGuard> guard;  // held until the reply
  CommandReply reply;

  // The move ends as its reply goes: a call the caller makes on the reply finds no move under way.
  void finish(Result<Json> r) {
    guard.reset();
    reply(std::move(r));
  }
};

// Ownership is read again because the window may have been destroyed since takeSession, which
// sends the session back to "main". The open then ends as cancelled and does not show a window
// that owns nothing.
void showNewWindow(const std::shared_ptr<OpenMove>& m) {
  auto owner = session_window_label(*m->app.localTerminals, m->sessionId);
  if (!owner || *owner != m->label) {
    abandonOpen(m->app, m->label, true);
    return m->finish(plain("Перенос терминала был отменён"));
  }
  for (WindowOp op : {WindowOp::kShow, WindowOp::kFocus}) {
    if (auto err = m->app.shell.windowOp(m->label, op)) {
      abandonOpen(m->app, m->label, true);
      return m->finish(*err);
    }
  }
  // Sent before the reply; a failure to send it does not undo the open.
  emit_terminal_window_changed(m->app, m->sessionId, m->label, false);
  m->finish(Json{{"windowLabel", m->label}});
}

void setUpNewWindow(const std::shared_ptr<OpenMove>& m) {
  runUIStep<Err>(
      m->app,
      [m](Answer<Err> answer) { answer(m->app.shell.prepareFrameless(m->label)); },
      [m](JobOutcome<Err> o, bool posted) {
        Err failure;
        // No value has three causes: the step could not be posted (its own text is kept), the
        // answer was dropped, or the step failed. A value may still hold the shell's error.
        if (!o.value)
          failure = plain(!posted ? o.failure
                                  : isBrokenPromise(o.failure) ? "Window setup interrupted" : "Window setup task failed");
        else if (*o.value)
          failure = *o.value;
        if (failure) {
          abandonOpen(m->app, m->label, true);
          return m->finish(*failure);
        }
        showNewWindow(m);
      });
}

}  // namespace

void terminal_window_open(AppState& app, const std::string& sessionId, const std::string& window, CommandReply reply) {
  // Only "main" or the session's own window may ask; a label with no session id gives nullopt,
  // which never equals sessionId.
  if (window != kMainWindow && session_id_from_label(window) != sessionId)
    return reply(plain("Этот терминал открыт в другом окне"));
  auto label = terminal_window_label(sessionId);
  if (!label) return reply(label.error());
  if (auto owner = session_window_label(*app.localTerminals, sessionId); !owner) return reply(owner.error());
  auto guard = begin_terminal_move(app.terminalWindows, sessionId);
  if (!guard) return reply(guard.error());

  // The window already exists: it is brought to the front, and neither the owner nor the page is
  // touched.
  if (app.shell.windowState(*label)) {
    for (WindowOp op : {WindowOp::kUnminimize, WindowOp::kShow, WindowOp::kFocus})
      if (auto err = app.shell.windowOp(*label, op)) return reply(*err);
    return reply(Json{{"windowLabel", *label}});
  }
  // Ownership moves before the window is created, and showNewWindow later checks for it. From here
  // on, a failure must go through abandonOpen or the session would stay with a label that has no
  // window.
  if (auto err = takeSession(app, sessionId, *label)) return reply(*err);

  // Shared by the callbacks of each step, so the guard and the reply live until the last step is
  // done.
  auto m = std::make_shared<OpenMove>(OpenMove{app, sessionId, *label, std::move(*guard), std::move(reply)});
  runUIStep<Err>(
      app,
      [m](Answer<Err> answer) { answer(m->app.shell.createWindow(terminalWindowDefinition(m->label, m->sessionId))); },
      [m](JobOutcome<Err> o, bool) {
        Err failure = !o.value ? Err(plain(o.failure)) : *o.value;
        if (failure) {
          abandonOpen(m->app, m->label, false);
          return m->finish(*failure);
        }
        setUpNewWindow(m);
      });
}

Result<Json> terminal_window_return(AppState& app, const std::string& sessionId, const std::string& window) {
  if (window != kMainWindow && session_id_from_label(window) != sessionId)
    return plain("Этот терминал открыт в другом окне");
  auto label = terminal_window_label(sessionId);
  if (!label) return label.error();
  auto guard = begin_terminal_move(app.terminalWindows, sessionId);
  if (!guard) return guard.error();
  auto owner = session_window_label(*app.localTerminals, sessionId);
  if (!owner) return owner.error();
  // "main" is accepted as owner too, so asking again for a session already returned still
  // succeeds.
  if (*owner != *label && *owner != kMainWindow) return plain("Терминал принадлежит другому окну");
  if (app.shell.windowState(*label))
    if (auto err = app.shell.windowOp(*label, WindowOp::kDestroy)) return *err;
  // Finds nothing to move if the destroy handler has already given the session back.
  reassign_window_sessions(*app.localTerminals, *label);
  show_main_window(app);
  // The only event sent with activate true; opens and destroyed windows send false.
  emit_terminal_window_changed(app, sessionId, kMainWindow, true);
  return Json{{"windowLabel", kMainWindow}};
}

Result<Json> terminal_window_context(AppState& app, const std::string& window) {
  auto state = app.shell.windowState(window);
  if (!state) return plain("window not found");
  auto id = session_id_from_label(window);
  // sessionId is null for a window whose label names no session, such as "main".
  return Json{{"label", window}, {"sessionId", id ? Json(*id) : Json(nullptr)}, {"fullscreen", state->fullscreen}};
}

}  // namespace kv::desktop
