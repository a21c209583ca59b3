// What the command bodies need of the windowing shell. The GTK shell implements it for the real
// program; a fake one backs the unit tests and the headless driver. Calls marked "UI thread" may
// only be made there; the others are safe from any thread.
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::desktop {

inline constexpr const char* kMainWindow = "main";

enum class WindowOp {
  kMinimize,
  kUnminimize,
  kMaximize,
  kUnmaximize,
  kSetFullscreen,
  kUnsetFullscreen,
  kHide,
  kShow,
  kFocus,
  kClose,
  kDestroy,
  kStartDrag,
};
const char* windowOpName(WindowOp op);

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

// A window to create: its label, the page it shows (relative to the app's own scheme) and how it
// looks at first.
struct WindowDefinition {
  std::string label;
  std::string url = "index.html";
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;  // 0: no minimum
  int minHeight = 0;
  bool resizable = true;
  bool centered = false;
  bool visible = true;
  bool decorated = false;
  bool transparent = true;
};

struct DialogRequest {
  enum class Kind { kOpenFile, kOpenFiles, kSaveFile };
  Kind kind = Kind::kOpenFile;
  std::string window;  // the window the dialog belongs to
  std::string title;
  std::string suggestedName;
  std::string folder;  // where the dialog opens; empty: where the toolkit chooses
};
// The chosen paths; nullopt when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

class Shell {
 public:
  virtual ~Shell() = default;

  virtual std::vector<std::string> windowLabels() = 0;
  // nullopt when no window has that label.
  virtual std::optional<WindowState> windowState(const std::string& label) = 0;
  virtual Err windowOp(const std::string& label, WindowOp op) = 0;
  // UI thread.
  virtual Err createWindow(const WindowDefinition& def) = 0;
  // UI thread: makes a new window frameless (no system caption, the work area when maximised, the
  // rounded outline) before it is first shown.
  virtual Err prepareFrameless(const std::string& label) = 0;

  // An event to the window `target`, or to every window when it is nullopt.
  virtual Err emit(const std::string& event, const std::optional<std::string>& target, const Json& payload) = 0;
  // A question to the page of `label`: the event with `payload` to that page alone, and on the UI
  // thread whether a listener of the page took it. `taken` is false when the page has no listener
  // for it, is gone or ended, or has not taken it within `limit` (a hung page).
  virtual void askPage(const std::string& label, const std::string& event, const Json& payload,
                       std::chrono::milliseconds limit, std::function<void(bool taken)> outcome) = 0;
  // A message on a page's channel; fails once that page is gone.
  virtual Err sendChannel(const std::string& window, const std::string& channel, const Json& message) = 0;

  // Runs `step` on the UI thread, later; fails when the event loop has ended.
  virtual Err postToUI(std::function<void()> step) = 0;
  // UI thread: shows a dialog; `answer` runs on the UI thread with the outcome.
  virtual void openDialog(const DialogRequest& request, std::function<void(DialogAnswer)> answer) = 0;
  // Opens a URI in the user's default application.
  virtual Err openUri(const std::string& uri) = 0;
  // Ends the event loop; the program then exits with `code`.
  virtual void exit(int code) = 0;
};

// A page's channel as a command receives it: messages go to the page that made the call.
struct PageChannel {
  Shell* shell = nullptr;
  std::string window;
  std::string id;

  Err send(const Json& message) const { return shell->sendChannel(window, id, message); }
};

}  // namespace kv::desktop
