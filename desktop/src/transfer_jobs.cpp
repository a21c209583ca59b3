/*
 * Bridges blocking jobs to the UI thread and starts jobs whose result nobody reads. ask_dialog
 * blocks its caller on a future, so it must not run on the UI thread, which has to show the
 * dialog.
 */
#include "desktop/src/transfer_jobs.hpp"

#include <future>
#include <memory>

namespace kv::desktop {

Result<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request, const char* closedText) {
  auto channel = std::make_shared<std::promise<DialogAnswer>>();
  auto future = channel->get_future();
  auto posting = shell.postToUI([&shell, request = std::move(request), channel]() mutable {
    shell.openDialog(request, [channel](DialogAnswer answer) {
      try {
        channel->set_value(std::move(answer));
      } catch (const std::future_error&) {
        // A second answer: the first one stands.
      }
    });
  });
  if (posting) return *posting;
  channel.reset();  // the posted step holds the only sending end
  try {
    // Throws once the last callback holding the promise is destroyed unanswered; with a sending
    // end kept here, that wait would never end.
    return future.get();
  } catch (const std::future_error&) {
    return Error::plain(closedText);
  }
}

void run_detached(Scheduler& scheduler, std::function<void()> work) {
  scheduler.runJob<bool>(
      [work = std::move(work)] {
        work();
        return true;
      },
      [](JobOutcome<bool>) {});
}

}  // namespace kv::desktop
