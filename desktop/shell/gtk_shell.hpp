// The Shell of the real program: one GtkWindow with one WebKitWebView per label, all of them on
// the UI thread (the GLib main context's owner). Calls from other threads are carried there; the
// window table's snapshot (labels and states) is readable from anywhere.
#pragma once

#include "desktop/core/shell.hpp"
#include "desktop/src/window_outline.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kv::desktop {

struct AppState;

class GtkShell : public Shell {
 public:
  // `ownPage`: serve the shell's own page instead of the asset table.
  explicit GtkShell(bool ownPage);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The application whose handlers receive calls and window events; set before any window.
  void attach(AppState& app) { app_ = &app; }

  std::vector<std::string> windowLabels() override;
  std::optional<WindowState> windowState(const std::string& label) override;
  Err windowOp(const std::string& label, WindowOp op) override;
  Err createWindow(const WindowDefinition& def) override;
  Err prepareFrameless(const std::string& label) override;
  Err emit(const std::string& event, const std::optional<std::string>& target, const Json& payload) override;
  void askPage(const std::string& label, const std::string& event, const Json& payload,
               std::chrono::milliseconds limit, std::function<void(bool taken)> outcome) override;
  Err sendChannel(const std::string& window, const std::string& channel, const Json& message) override;
  Err postToUI(std::function<void()> step) override;
  void openDialog(const DialogRequest& request, std::function<void(DialogAnswer)> answer) override;
  Err openUri(const std::string& uri) override;
  void exit(int code) override;

  // UI thread. The next focus of "main" uses this activation token (a second start's).
  void setActivationToken(const std::string& token) { activationToken_ = token; }
  // The code exit() was given; 0 before.
  int exitCode() const { return exitCode_.load(); }
  // How exit() ends the event loop (the application's quit).
  void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  // After the loop has ended: posting is refused from now on.
  void markLoopEnded() { ended_ = true; }
  GtkWindow* nativeWindow(const std::string& label);

  struct Win;  // one window: widgets, last press, outline, page channels (UI thread)

 private:
  friend struct ShellSignals;
  // Runs `f` on the UI thread and waits (bounded) for it; directly when already there.
  Err onUI(const std::function<Err()>& f);
  Win* find(const std::string& label);
  void publish(Win& w);  // copies the window's state into the snapshot
  void applyOutline(Win& w);
  // Calls the page's dispatcher; `done` (with `data`) gets its result, when given.
  void dispatchToPage(Win& w, const char* kind, const std::string& name, const std::string& json,
                      GAsyncReadyCallback done = nullptr, gpointer data = nullptr);
  // The page's web process ended: the page is reloaded, or the notice shown when it keeps ending.
  void pageEnded(Win& w, const char* reason);
  void windowGone(Win& w);
  void pageCall(Win& w, const std::string& message, WebKitScriptMessageReply* reply, JSCContext* ctx);

  AppState* app_ = nullptr;
  std::function<void()> quit_;
  bool ownPage_ = false;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;  // UI thread
  std::string activationToken_;                           // UI thread
  std::mutex mu_;                                         // guards the two maps below
  std::map<std::string, WindowState> states_;
  std::map<std::string, std::set<std::string>> channels_;  // live page channels by window
  std::atomic<bool> ended_{false};
  std::atomic<int> exitCode_{0};
};

}  // namespace kv::desktop
