#include "src/signal.hpp"

#include <sys/eventfd.h>

#include <cstdint>

namespace kv {

OneShot::OneShot() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool OneShot::fire() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fired_.exchange(true)) return false;
  if (efd_.valid()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd_.get(), &one, sizeof one);
  }
  cv_.notify_all();
  return true;
}

void OneShot::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return fired_.load(); });
}

bool OneShot::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return fired_.load(); });
}

bool WakeQueue::post() {
  std::lock_guard<std::mutex> lk(mu_);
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
