// One-shot signals and the capacity-1 wake-up queue.
#pragma once

#include "platform/fd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kv {

// Moves once from unfired to fired. Waitable by threads and, through fd(), by poll.
class OneShot {
 public:
  OneShot();
  // Fires the signal; returns true only for the call that fired it.
  bool fire();
  bool fired() const { return fired_.load(); }
  void wait();
  // True when fired within the timeout.
  bool waitFor(std::chrono::milliseconds timeout);
  // Readable once fired.
  int fd() const { return efd_.get(); }
  // Calls `wake` when the signal fires (at once when it already has); for waiting on several
  // things with one condition variable. Returns an id for removeWaker.
  uint64_t addWaker(std::function<void()> wake);
  void removeWaker(uint64_t id);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  UniqueFd efd_;
  std::map<uint64_t, std::function<void()>> wakers_;
  std::mutex callMu_;  // held while wakers run
  uint64_t nextWaker_ = 1;
};

// A one-shot timer that can be stopped and re-armed. The action runs on a thread of its own.
class Timer {
 public:
  Timer() = default;
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Arms the timer (re-arming replaces an earlier arming that has not fired yet).
  void start(std::chrono::milliseconds after, std::function<void()> action);
  // Disarms it; an action already running is not interrupted. Safe to call from the action.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex mu_;
};

// Keeps a waker registered for the lifetime of a scope.
class WakerScope {
 public:
  WakerScope(OneShot& s, std::function<void()> wake) : s_(s), id_(s.addWaker(std::move(wake))) {}
  ~WakerScope() { s_.removeWaker(id_); }
  WakerScope(const WakerScope&) = delete;
  WakerScope& operator=(const WakerScope&) = delete;

 private:
  OneShot& s_;
  uint64_t id_;
};

// A queue of capacity 1: a post never blocks, and a post to a full queue is dropped.
class WakeQueue {
 public:
  // True when the post was queued, false when one was already pending.
  bool post();
  // Takes the pending wake-up, if any, without waiting.
  bool take();
  // Waits up to `timeout` for a wake-up and takes it.
  bool waitFor(std::chrono::milliseconds timeout);
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace kv
