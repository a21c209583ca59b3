// Tests on eight bytes at once, for the JSON layer's scans of long texts: each gives a word whose
// top bit is set in the bytes that match (and possibly in some bytes after the first match, so it
// answers "any?" exactly, not "which?"; exactlyEqual answers both).
#pragma once

#include <cstdint>

namespace kv::byte_word {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kTops = 0x8080808080808080ULL;

// Bytes below `n` (n <= 128).
constexpr uint64_t below(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kTops; }
// Bytes equal to `c`.
constexpr uint64_t equal(uint64_t w, unsigned char c) { return below(w ^ (kOnes * c), 1); }
// Bytes above ASCII.
constexpr uint64_t high(uint64_t w) { return w & kTops; }

// Exactly the bytes equal to `c`: no other byte's top bit is set, so the result also says which.
constexpr uint64_t exactlyEqual(uint64_t w, unsigned char c) {
  constexpr uint64_t kLow = ~kTops;
  const uint64_t x = w ^ (kOnes * c);
  return ~(((x & kLow) + kLow) | x | kLow);
}

// Whether one of the eight bytes of `w` ends a run of a JSON string's plain text: '"', '\\', a
// control byte and, unless `High`, a byte above ASCII. A long string (an upload chunk's base64) is
// passed a word at a time.
template <bool High>
constexpr bool endsPlainRun(uint64_t w) {
  const uint64_t stop = equal(w, '"') | equal(w, '\\') | below(w, 0x20);
  return (High ? stop : stop | high(w)) != 0;
}

}  // namespace kv::byte_word
