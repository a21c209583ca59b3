// Values the user gave a command that no agent may read (the private parameters of a runbook the
// user runs): the places where an output ring received them, and an agent's read of that ring with
// each such place shown as one mark. The user's own reads of the ring are not touched.
#pragma once

#include "base/buffer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

inline constexpr const char* kPrivateValueRedacted = "[PRIVATE VALUE REDACTED]";

// A span [begin, end) of absolute ring offsets.
struct RingSpan {
  int64_t begin = 0;
  int64_t end = 0;
};

// Guarded by the lock of the ring it follows. The forms it looks for are wiped when their owner
// stops watching, when its watch runs out and when it ends.
class PrivateValues {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many places are kept; beyond it the two oldest become one (masking the bytes
  // between them too).
  static constexpr size_t kMaxPlaces = 4096;
  // A beginning of a form at a ring's end whose watch stops stays masked from this length on;
  // a shorter one is shown.
  static constexpr size_t kSettledBytes = 8;

  PrivateValues() = default;
  PrivateValues(const PrivateValues&) = delete;
  PrivateValues& operator=(const PrivateValues&) = delete;
  ~PrivateValues();

  // Starts looking, for `owner`, for each of `forms` (the ways one value may be written); empty
  // forms are left out. A second watch of the same owner replaces its forms. Without `until` it
  // lasts until stopped.
  void watch(const std::string& owner, const std::vector<std::string>& forms,
             std::optional<Clock::time_point> until = std::nullopt);
  // Stops looking for the owner's forms and wipes them; the places found so far stay.
  void stopWatching(const std::string& owner);
  // Stops every watch and wipes its forms, first making a place of the beginning of a form that
  // `ring`'s end holds (no more bytes will come to finish or refute it; see kSettledBytes).
  void stopAll(const byteRing& ring);
  bool watching() const { return !watches_.empty(); }
  // Whether it looks for forms of `owner`.
  bool watching(const std::string& owner) const;
  // Watches, for `owner`, what `other` watches for it, until the same end.
  void watchSame(const std::string& owner, const PrivateValues& other);
  // Watches everything `other` watches, each until its end.
  void watchAll(const PrivateValues& other);
  // The owner's watch, if any, lasts until `until`.
  void watchUntil(const std::string& owner, Clock::time_point until);
  // Stops the watches whose end is not after `now`, as stopWatching does, first making a place of
  // the beginning of one of their forms at `ring`'s end when a ring is given.
  void stopEnded(Clock::time_point now, const byteRing* ring = nullptr);
  // The earliest end of a watch that has one.
  std::optional<Clock::time_point> nextEnd() const;

  // To be called after `appended` bytes were added to `ring`: notes every watched form that ends
  // in them, and forgets the places the ring no longer holds.
  void noteAppend(const byteRing& ring, size_t appended);

  // What a read of `ring` must mask now, in order: the places noted and, while forms are watched,
  // the longest beginning of one at the ring's end (its rest may still come).
  std::vector<RingSpan> masked(const byteRing& ring) const;
  const std::vector<RingSpan>& places() const { return places_; }

 private:
  struct Watch {
    std::string owner;
    std::vector<std::string> forms;
    std::optional<Clock::time_point> until;
  };
  void add(RingSpan span);
  size_t longest() const;
  // The length of the longest beginning of a form of `watches` that the ring's end holds.
  size_t openTail(const byteRing& ring, const std::vector<const Watch*>& watches) const;
  void wipe(Watch& w);
  // Makes a place of the last `open` bytes of the ring when they are kSettledBytes or more.
  void settle(const byteRing& ring, size_t open);

  std::vector<Watch> watches_;
  std::vector<RingSpan> places_;  // sorted, neither overlapping nor touching
};

// Puts the ring's masked spans out of sight for as long as it lives and then back as they were:
// the caller holds the ring's lock for the whole of it, so nobody else sees the ring meanwhile.
class PrivateValueMask {
 public:
  PrivateValueMask(byteRing& ring, const PrivateValues& values);
  PrivateValueMask(const PrivateValueMask&) = delete;
  PrivateValueMask& operator=(const PrivateValueMask&) = delete;
  ~PrivateValueMask();
  // A text read from the masked ring with each masked span shown as kPrivateValueRedacted.
  void mark(std::string& text) const;

 private:
  byteRing& ring_;
  std::vector<RingSpan> spans_;
  std::vector<std::string> saved_;
};

// An agent's read of `ring`: `read` (a read of the ring for the agent) runs with every place of
// `values` masked, and its text shows each as one kPrivateValueRedacted. The ring is unchanged
// afterwards; the caller holds its lock.
template <class Read>
RingRead maskPrivateValues(byteRing& ring, const PrivateValues& values, Read&& read) {
  PrivateValueMask mask(ring, values);
  RingRead r = read();
  mask.mark(r.text);
  return r;
}

}  // namespace kv
