// The desktop's task scheduler: a small pool for tasks, which never block, and a pool for blocking
// jobs that grows on demand, so that a job (which may wait up to 180 s on the runtime) never waits
// behind another. A task does not wait for a job either: runJob hands the job's outcome to a new
// task when the job ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kv::desktop {

// Threads that run queued work. With a thread limit, work beyond it queues; without one, work
// that finds no idle thread gets a new thread. Idle threads end after `idleLimit`.
class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleLimit);
  ~WorkerPool();  // waits for the work that is queued or running
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> work);
  // Waits until no work is queued or running.
  void drain();
  size_t threadCount() const;

 private:
  struct State;
  static void worker(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// How a blocking job ended: its value, or why it failed (an exception escaped it).
template <class T>
struct JobOutcome {
  std::optional<T> value;
  std::string failure;
};

class Scheduler {
 public:
  static constexpr size_t kTaskThreads = 4;
  static constexpr auto kIdleThreadLimit = std::chrono::seconds(10);

  Scheduler();
  ~Scheduler();

  // Runs a task on the task pool. An exception escaping it ends it and is dropped; tasks that
  // reply to the page catch their own.
  void spawn(std::function<void()> task);
  // Runs `job` on the blocking pool, then `then` with its outcome as a new task.
  template <class T>
  void runJob(std::function<T()> job, std::function<void(JobOutcome<T>)> then) {
    begin();
    jobs_.run([this, job = std::move(job), then = std::move(then)]() mutable {
      JobOutcome<T> outcome;
      try {
        outcome.value.emplace(job());
      } catch (const std::exception& e) {
        outcome.failure = e.what();
      } catch (...) {
        outcome.failure = "unknown exception";
      }
      spawn([then = std::move(then), outcome = std::move(outcome)]() mutable { then(std::move(outcome)); });
      end();
    });
  }
  // Waits until no task or job is left, including those that running ones start.
  void drain();
  size_t jobThreads() const { return jobs_.threadCount(); }

 private:
  void begin();
  void end();

  std::mutex mu_;
  std::condition_variable idle_;
  size_t outstanding_ = 0;  // tasks and jobs queued or running
  WorkerPool tasks_;
  WorkerPool jobs_;
};

}  // namespace kv::desktop
