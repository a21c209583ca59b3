/*
 * Simulates a window system for tests: window operations change records in a map, requests become
 * JSON lines, and posted steps wait in a queue until runUIUntil runs them on its caller's thread.
 * One mutex guards the windows, the queue, the dialog answers and the exit code. It is released
 * before the sink, a step or a callback runs, so these may call back into the shell. Posting a
 * step, exiting, releasing a held set-up and wake() raise wakes_ and signal the condition
 * variable, which is how a waiting loop learns of them.
 */
#include "desktop/tests/support/fake_shell.hpp"

namespace kv::desktop {

FakeShell::FakeShell(std::function<void(const Json&)> sink) : sink_(std::move(sink)) {
  windows_[kMainWindow] = WindowState{};  // created hidden, before set-up
}

std::vector<std::string> FakeShell::windowLabels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, state] : windows_) out.push_back(label);
  return out;
}

std::optional<WindowState> FakeShell::windowState(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// An unknown label gives an error and reports nothing. Closing and destroying both erase the
// record, so a second close of the same window fails.
Err FakeShell::windowOp(const std::string& label, WindowOp op) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return Error::plain("window not found");
    WindowState& w = it->second;
    switch (op) {
      case WindowOp::kMinimize: w.minimized = true; break;
      case WindowOp::kUnminimize: w.minimized = false; break;
      case WindowOp::kMaximize: w.maximized = true; break;
      case WindowOp::kUnmaximize: w.maximized = false; break;
      case WindowOp::kSetFullscreen: w.fullscreen = true; break;
      case WindowOp::kUnsetFullscreen: w.fullscreen = false; break;
      case WindowOp::kHide: w.visible = false; break;
      case WindowOp::kShow: w.visible = true; break;
      case WindowOp::kFocus: w.focused = true; break;
      case WindowOp::kStartDrag: break;
      case WindowOp::kClose:
      case WindowOp::kDestroy: windows_.erase(it); break;
    }
  }
  sink_(Json{{"shell", windowOpName(op)}, {"window", label}});
  return std::nullopt;
}

Err FakeShell::createWindow(const WindowDefinition& def) {
  {
    std::lock_guard lock(mu_);
    // A duplicate label is refused before anything is stored or reported, so the first window
    // keeps its state.
    if (windows_.count(def.label)) return Error::plain("a window labelled " + def.label + " already exists");
    WindowState s;
    s.visible = def.visible;
    windows_[def.label] = s;
  }
  sink_(Json{{"shell", "create_window"}, {"window", def.label}, {"url", def.url}, {"title", def.title},
             {"width", def.width}, {"height", def.height}, {"minWidth", def.minWidth}, {"minHeight", def.minHeight},
             {"resizable", def.resizable}, {"centered", def.centered}, {"visible", def.visible},
             {"decorated", def.decorated}, {"transparent", def.transparent}});
  return std::nullopt;
}

void FakeShell::holdFrameless() {
  std::lock_guard lock(mu_);
  framelessHeld_ = true;
}

void FakeShell::releaseFrameless() {
  std::lock_guard lock(mu_);
  framelessHeld_ = false;
  ++wakes_;
  queued_.notify_all();
}

Err FakeShell::prepareFrameless(const std::string& label) {
  // Locks the mutex itself, so it must be called without it; runUIUntil drops its lock before
  // asking.
  auto released = [this] {
    std::lock_guard lock(mu_);
    return !framelessHeld_;
  };
  if (!released()) runUIUntil(released);
  // Looked up after the wait, because a step run meanwhile may have closed the window.
  if (!windowState(label)) return Error::plain("window not found");
  sink_(Json{{"shell", "prepare_frameless"}, {"window", label}});
  return std::nullopt;
}

Err FakeShell::emit(const std::string& event, const std::optional<std::string>& target, const Json& payload) {
  sink_(Json{{"event", event}, {"target", target ? Json(*target) : Json(nullptr)}, {"payload", payload}});
  return std::nullopt;
}

// The time limit is ignored, and `outcome` runs on the calling thread before this returns. The
// event is reported even for a missing window, which then counts as not taken.
void FakeShell::askPage(const std::string& label, const std::string& event, const Json& payload,
                        std::chrono::milliseconds, std::function<void(bool taken)> outcome) {
  (void)emit(event, label, payload);
  outcome(pagesAnswer_ && windowState(label));
}

Err FakeShell::sendChannel(const std::string& window, const std::string& channel, const Json& message) {
  {
    std::lock_guard lock(mu_);
    if (!windows_.count(window)) return Error::plain("the page of channel " + channel + " is gone");
  }
  sink_(Json{{"channel", channel}, {"message", message}});
  return std::nullopt;
}

Err FakeShell::postToUI(std::function<void()> step) {
  std::lock_guard lock(mu_);
  if (loopEnded_) return Error::plain("the event loop has ended");
  steps_.push_back(std::move(step));
  ++wakes_;
  queued_.notify_one();
  return std::nullopt;
}

void FakeShell::openDialog(const DialogRequest& request, std::function<void(DialogAnswer)> answer) {
  // Indexed by the numeric value of the request's kind, so the order here must match that enum's.
  const char* kinds[] = {"open_file", "open_files", "save_file"};
  sink_(Json{{"shell", "dialog"}, {"window", request.window}, {"kind", kinds[static_cast<int>(request.kind)]},
             {"title", request.title}, {"suggestedName", request.suggestedName}});
  DialogAnswer given;  // none queued: the headless user cancels
  {
    std::lock_guard lock(mu_);
    if (!dialogAnswers_.empty()) {
      given = std::move(dialogAnswers_.front());
      dialogAnswers_.pop_front();
    }
  }
  answer(std::move(given));
}

void FakeShell::queueDialogAnswer(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  dialogAnswers_.push_back(std::move(answer));
}

Err FakeShell::openUri(const std::string& uri) {
  sink_(Json{{"shell", "open_uri"}, {"window", nullptr}, {"uri", uri}});
  return std::nullopt;
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    // Recording the code does not end the loop: a `done` that waits for the exit has to look at
    // exitCode(), and the wake-up makes it look again.
    exitCode_ = code;
    ++wakes_;
    queued_.notify_all();
  }
  sink_(Json{{"shell", "exit"}, {"window", nullptr}, {"code", code}});
}

// Steps run in posting order with the mutex released, so a step may post more steps or enter this
// loop again through prepareFrameless.
void FakeShell::runUIUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (steps_.empty()) {
      // Read before the lock is dropped, so a wake-up during done() is not lost: if `seen` is 4
      // and another thread raises wakes_ to 5 meanwhile, the wait below is skipped and done() is
      // asked again.
      uint64_t seen = wakes_;
      lock.unlock();
      bool finished = done();
      lock.lock();
      // A step posted while done() ran still has to run first, even though done() already held.
      if (finished && steps_.empty()) break;
      if (steps_.empty() && seen == wakes_) queued_.wait(lock);
      continue;
    }
    auto step = std::move(steps_.front());
    steps_.pop_front();
    lock.unlock();
    step();
    // Destroys what the step captured before the mutex is taken again, since a destructor that
    // calls into the shell would otherwise deadlock.
    step = nullptr;
    lock.lock();
  }
}

void FakeShell::wake() {
  std::lock_guard lock(mu_);
  ++wakes_;
  queued_.notify_all();
}

void FakeShell::dropWindow(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

std::optional<int> FakeShell::exitCode() {
  std::lock_guard lock(mu_);
  return exitCode_;
}

}  // namespace kv::desktop
