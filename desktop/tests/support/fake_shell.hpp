// A Shell without a display: windows are records, every operation is reported as one JSON line to
// a sink, and UI-thread steps queue until the owner runs them (runUIUntil).
#pragma once

#include "desktop/core/shell.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace kv::desktop {

class FakeShell : public Shell {
 public:
  // `sink` receives each line's JSON object; it may be called from any thread.
  explicit FakeShell(std::function<void(const Json&)> sink);

  std::vector<std::string> windowLabels() override;
  std::optional<WindowState> windowState(const std::string& label) override;
  Err windowOp(const std::string& label, WindowOp op) override;
  Err createWindow(const WindowDefinition& def) override;
  Err prepareFrameless(const std::string& label) override;
  Err emit(const std::string& event, const std::optional<std::string>& target, const Json& payload) override;
  // Reported as the event; the page's answer comes at once: taken while its window exists and
  // pages take questions (setPagesAnswer).
  void askPage(const std::string& label, const std::string& event, const Json& payload,
               std::chrono::milliseconds limit, std::function<void(bool taken)> outcome) override;
  Err sendChannel(const std::string& window, const std::string& channel, const Json& message) override;
  Err postToUI(std::function<void()> step) override;
  void openDialog(const DialogRequest& request, std::function<void(DialogAnswer)> answer) override;
  Err openUri(const std::string& uri) override;
  void exit(int code) override;

  // Runs posted steps on the calling thread (the UI thread) until `done` holds with nothing
  // queued; `done` is checked after each step and after each wake-up.
  void runUIUntil(const std::function<bool()>& done);
  // Wakes runUIUntil so that it checks `done` again.
  void wake();
  std::optional<int> exitCode();
  // The window is gone without any operation of ours (the system closed it).
  void dropWindow(const std::string& label);
  // The answer of the next dialog; a dialog with none queued is cancelled.
  void queueDialogAnswer(DialogAnswer answer);
  // Whether the pages take questions (they do until told otherwise): a page whose web process
  // ended takes none.
  void setPagesAnswer(bool answer) { pagesAnswer_ = answer; }
  // A slow shell: prepareFrameless keeps running posted steps on the UI thread (as a real
  // shell's nested loop would) and returns only once releaseFrameless is called. A release that
  // comes first lets every later set-up through at once.
  void holdFrameless();
  void releaseFrameless();

 private:
  std::function<void(const Json&)> sink_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> steps_;
  std::map<std::string, WindowState> windows_;
  uint64_t wakes_ = 0;
  std::optional<int> exitCode_;
  bool loopEnded_ = false;
  bool framelessHeld_ = false;
  std::atomic<bool> pagesAnswer_{true};
  std::deque<DialogAnswer> dialogAnswers_;
};

}  // namespace kv::desktop
