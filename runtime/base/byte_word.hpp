// Tests on eight bytes at once, for the JSON layer's scans of long texts: each gives a word whose
// top bit is set in the bytes that match (and possibly in some bytes after the first match, so it
// answers "any?" exactly, not "which?").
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

}  // namespace kv::byte_word
