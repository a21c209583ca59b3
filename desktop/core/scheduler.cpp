/*
 * Runs queued work on detached threads that share one locked state, and counts what is outstanding
 * above that. Scheduler counts a task before handing it to its pool and uncounts it after its
 * captures are gone, so drain cannot return in between. The pools are destroyed before the mutex
 * and counter their work uses.
 */
#include "desktop/core/scheduler.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

namespace kv::desktop {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable wake;     // work queued, or stopping
  std::condition_variable settled;  // a thread ended, or the work ran out
  std::deque<std::function<void()>> queue;
  // 0: no limit.
  size_t maxThreads = 0;
  std::chrono::milliseconds idleLimit{};
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;
  bool stopping = false;
};

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleLimit) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads;
  state_->idleLimit = idleLimit;
}

WorkerPool::~WorkerPool() {
  drain();
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->settled.wait(lock, [&] { return state_->threads == 0; });
}

// Never waits for the work itself: it wakes an idle thread, starts a new one, or leaves the work
// queued at the limit.
void WorkerPool::run(std::function<void()> work) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  s.queue.push_back(std::move(work));
  // A woken thread counts as idle until it has the lock again, so the queue length matters: with
  // one idle thread and one item already waiting for it, a second item makes 1 >= 2 false and a
  // new thread starts.
  if (s.idle >= s.queue.size()) {
    s.wake.notify_one();
    return;
  }
  if (s.maxThreads != 0 && s.threads >= s.maxThreads) return;
  ++s.threads;
  try {
    std::thread(worker, state_).detach();
  } catch (const std::system_error&) {
    std::abort();  // no thread for work that must not wait: the process cannot go on correctly
  }
}

void WorkerPool::worker(std::shared_ptr<State> sp) {
  auto& s = *sp;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty()) {
      if (s.stopping) break;
      ++s.idle;
      bool woke = s.wake.wait_for(lock, s.idleLimit, [&] { return !s.queue.empty() || s.stopping; });
      --s.idle;
      // Timed out with nothing queued. The lock is held from here until the thread is uncounted,
      // so run never relies on a thread that is leaving.
      if (!woke) break;
      continue;
    }
    auto work = std::move(s.queue.front());
    s.queue.pop_front();
    ++s.busy;
    // Work runs unlocked, so that it may queue more work and other threads can go on.
    lock.unlock();
    work();
    work = nullptr;  // the work's captures go before the count says it is done
    lock.lock();
    --s.busy;
    if (s.busy == 0 && s.queue.empty()) s.settled.notify_all();
  }
  --s.threads;
  s.settled.notify_all();
}

void WorkerPool::drain() {
  std::unique_lock lock(state_->mu);
  state_->settled.wait(lock, [&] { return state_->queue.empty() && state_->busy == 0; });
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

Scheduler::Scheduler() : tasks_(kTaskThreads, kIdleThreadLimit), jobs_(0, kIdleThreadLimit) {}

Scheduler::~Scheduler() { drain(); }

void Scheduler::spawn(std::function<void()> task) {
  begin();
  tasks_.run([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    end();
  });
}

void Scheduler::begin() {
  std::lock_guard lock(mu_);
  ++outstanding_;
}

void Scheduler::end() {
  std::lock_guard lock(mu_);
  if (--outstanding_ == 0) idle_.notify_all();
}

void Scheduler::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return outstanding_ == 0; });
}

}  // namespace kv::desktop
