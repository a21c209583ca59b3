// A command's step on the UI thread (a dialog, a window to create, a native window change): the
// step is posted, answers once through a one-shot channel, a blocking job waits for that answer
// and the command goes on with it as a task. Neither the UI thread nor a task thread waits.
#pragma once

#include "desktop/core/app_state.hpp"
#include "base/errors.hpp"

#include <functional>
#include <future>
#include <memory>

namespace kv::desktop {

// The sending end of the channel: call it once, from the UI thread or later from anywhere. A step
// that drops it unanswered makes the job fail ("broken promise"), so that the command still replies.
template <class T>
using Answer = std::function<void(T)>;

// Runs `step` on the UI thread, then `then` as a task with the answer, or with the job's failure
// (posting refused: the shell's text, `posted` false).
template <class T>
void runUIStep(AppState& app, std::function<void(Answer<T>)> step,
               std::function<void(JobOutcome<T> outcome, bool posted)> then) {
  auto channel = std::make_shared<std::promise<T>>();
  auto future = std::make_shared<std::future<T>>(channel->get_future());
  auto posting = app.shell.postToUI([step = std::move(step), channel]() mutable {
    step([channel](T value) { channel->set_value(std::move(value)); });
  });
  if (posting) {
    JobOutcome<T> refused;
    refused.failure = posting->text();
    app.scheduler.spawn([then, refused = std::move(refused)]() mutable { then(std::move(refused), false); });
    return;
  }
  channel.reset();  // the posted step holds the only sending end
  app.scheduler.runJob<T>([future] { return future->get(); },
                          [then](JobOutcome<T> outcome) { then(std::move(outcome), true); });
}

}  // namespace kv::desktop
