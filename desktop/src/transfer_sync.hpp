// The two primitives the transfer tables are built on: a lock that a holder breaks by failing
// while it holds it (an exception unwinding through the access), after which every later user is
// refused instead of seeing half-changed data; and a one-receiver channel whose sender learns when
// the receiver is gone and whose receiver learns when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv::desktop {

inline constexpr const char* kQueueUnavailable = "Очередь недоступна";

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(Guarded& g) : g_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
    Access(Access&& o) noexcept
        : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (g_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->broken_ = true;
    }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The locked value, or nullopt when an earlier holder failed while holding it.
  std::optional<Access> lock() {
    Access a(*this);
    if (broken_) return std::nullopt;
    return std::optional<Access>(std::move(a));
  }
  // For tests: a lock whose holder failed.
  void markBroken() {
    std::lock_guard l(mu_);
    broken_ = true;
  }

 private:
  std::mutex mu_;
  bool broken_ = false;  // under mu_
  T value_;
};

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool senderGone = false;
  bool receiverGone = false;
};

// The sending end; there is one. send fails once the receiver is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { close(); }

  bool send(T value) const {
    if (!s_) return false;
    std::lock_guard l(s_->mu);
    if (s_->receiverGone) return false;
    s_->items.push_back(std::move(value));
    s_->cv.notify_all();
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    s_->senderGone = true;
    s_->cv.notify_all();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    closeAndDrain();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { closeAndDrain(); }

  // Ends the receiving: later sends fail. Answers what was sent and not taken, in one step with
  // the end, so that nothing sent is lost between a last look and the end.
  std::deque<T> closeAndDrain() {
    if (!s_) return {};
    std::lock_guard l(s_->mu);
    s_->receiverGone = true;
    return std::exchange(s_->items, {});
  }
  // A message that is already waiting, without waiting.
  std::optional<T> tryTake() {
    if (!s_) return std::nullopt;
    std::lock_guard l(s_->mu);
    return popLocked();
  }
  // The next message, or nullopt at the deadline or once the sender is gone with nothing queued.
  std::optional<T> takeUntil(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->cv.wait_until(l, deadline, [&] { return !s_->items.empty() || s_->senderGone; });
    return popLocked();
  }

 private:
  std::optional<T> popLocked() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> makeChannel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kv::desktop
