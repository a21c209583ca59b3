/*
 * Lets threads wake one another through flags guarded by mutexes. OneShot sets fired_ once and
 * announces it through a condition variable, an eventfd for poll and registered callbacks. Timer
 * starts a detached thread for each arming and shares only a State with it, while WakeQueue folds
 * repeated posts into one flag.
 */
#include "src/signal.hpp"

#include <sys/eventfd.h>

#include <cstdint>
#include <thread>

namespace kv {

OneShot::OneShot() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool OneShot::fire() {
  std::map<uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under mu_, so a concurrent addWaker either gets into the map swapped out below or sees
    // fired_ and calls its waker itself.
    if (fired_.exchange(true)) return false;
    if (efd_.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd_.get(), &one, sizeof one);
    }
    cv_.notify_all();
    wakers.swap(wakers_);
  }
  std::lock_guard<std::mutex> calling(callMu_);
  // Runs without mu_, so a waker may use the signal, but not removeWaker, which would wait for
  // callMu_ held here.
  for (auto& [id, wake] : wakers) wake();
  return true;
}

uint64_t OneShot::addWaker(std::function<void()> wake) {
  std::unique_lock<std::mutex> lk(mu_);
  if (fired_) {
    lk.unlock();
    wake();
    // Ids start at 1, so removing 0 erases nothing.
    return 0;
  }
  uint64_t id = nextWaker_++;
  wakers_[id] = std::move(wake);
  return id;
}

void OneShot::removeWaker(uint64_t id) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    wakers_.erase(id);
  }
  // A fire in progress may be calling it right now: wait until it has finished.
  std::lock_guard<std::mutex> calling(callMu_);
}

void OneShot::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return fired_.load(); });
}

bool OneShot::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return fired_.load(); });
}

struct Timer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

void Timer::start(std::chrono::milliseconds after, std::function<void()> action) {
  auto state = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (state_) {
      std::lock_guard<std::mutex> slk(state_->mu);
      state_->stopped = true;
      state_->cv.notify_all();
    }
    state_ = state;
  }
  auto deadline = std::chrono::steady_clock::now() + after;
  std::thread([state, deadline, action = std::move(action)] {
    std::unique_lock<std::mutex> lk(state->mu);
    if (state->cv.wait_until(lk, deadline, [&] { return state->stopped; })) return;
    // Under state->mu either a stop or the deadline comes first, and the loser does nothing. The
    // lock is dropped before the action so that the action can call stop().
    state->stopped = true;
    lk.unlock();
    action();
  }).detach();
}

void Timer::stop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!state_) return;
  std::lock_guard<std::mutex> slk(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
  state_.reset();
}

bool WakeQueue::post() {
  std::lock_guard<std::mutex> lk(mu_);
  // Three posts before a take make one wake-up.
  if (pending_) return false;
  pending_ = true;
  cv_.notify_one();
  return true;
}

bool WakeQueue::take() {
  std::lock_guard<std::mutex> lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeQueue::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeQueue::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_;
}

}  // namespace kv
