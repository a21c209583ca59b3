// The output ring: a bounded byte stream addressed by absolute offsets, so that any number of
// readers can follow it with a cursor and learn when they fell behind. One type serves the SSH
// sessions, the agent operations and the local terminals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/private_keys.hpp"

namespace kv {

// Not thread-safe: the owner guards it with its own lock.
class byteRing {
 public:
  // First buffer length; it then doubles up to the limit, or jumps to what one write needs.
  static constexpr size_t kInitialBytes = 4096;

  byteRing() = default;
  // A moved-from ring is empty, as if new.
  byteRing(byteRing&& other) noexcept;
  byteRing& operator=(byteRing&& other) noexcept;

  // Adds `bytes` at the end, keeping at most `limit` bytes: the oldest ones beyond it are dropped.
  // Allocates only while the buffer is still growing towards the limit.
  void append(std::string_view bytes, size_t limit);
  // Drops the n oldest bytes (at most all of them). Dropping everything releases the buffer.
  void discard(size_t n);

  // Whether the bytes dropped so far end inside a private-key block (its begin marker dropped, its
  // end marker not): set by the drop that cuts a block, cleared by the one that passes its end.
  // `end`: the absolute offset just past that block's end marker once the marker is held, else -1
  // (the next end marker held closes the block).
  // `seen`: the bytes dropped so far held a marker (it stays set: the stream has shown a key).
  struct KeyCut {
    bool inside = false;
    int64_t end = -1;
    bool seen = false;
  };
  const KeyCut& keyCut() const { return keyCut_; }
  // The agent's reads' kept scan of the held bytes (readRingRedacted), under the owner's lock like
  // the rest of the ring.
  KeyScanCachePtr& keyScan() const { return keyScan_; }

  // Absolute offset of the oldest byte held: the number of bytes ever dropped.
  int64_t start() const { return start_; }
  // Absolute offset just past the newest byte: the number of bytes ever appended.
  int64_t end() const { return start_ + static_cast<int64_t>(size_); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // The held bytes from absolute offset `from` (clamped to [start, end]) to the end, at most
  // `maxBytes` of them, in one copy.
  std::string copyFrom(int64_t from, size_t maxBytes = SIZE_MAX) const;
  // Writes `bytes` over the held bytes from absolute offset `at` on; what lies outside
  // [start, end) is left out. Neither end moves.
  void overwrite(int64_t at, std::string_view bytes);

 private:
  void grow(size_t needed, size_t limit, bool keepHeld);
  // Sets the key note for dropping the n oldest bytes of the held ones followed by `more` (the
  // bytes being written), before they are dropped.
  void noteDrop(size_t n, std::string_view more = {});
  void setKeyCut(const KeyBlockCut& cut);
  // How many of the held bytes from index n (counted from the oldest) on run to just past the
  // next line feed, looking at most `most` of them.
  size_t lineRest(size_t n, size_t most) const;
  // Drops the n oldest held bytes (0 < n <= size_), the note already set.
  void drop(size_t n);
  // Copies `bytes` in at ring index `at`, wrapping at the end of the buffer.
  void put(size_t at, std::string_view bytes);

  std::unique_ptr<char[]> data_;  // capacity_ bytes; null until the first byte arrives
  size_t capacity_ = 0;
  size_t head_ = 0;   // index of the oldest byte held
  size_t size_ = 0;   // bytes held
  int64_t start_ = 0;
  KeyCut keyCut_;
  mutable KeyScanCachePtr keyScan_;
};

// The number of bytes at the end of `bytes` that begin a character whose remaining bytes have not
// arrived yet (0 to 3). A tail that cannot become valid UTF-8 whatever follows is not counted.
size_t incompleteUTF8Tail(std::string_view bytes);

struct RingRead {
  std::string text;    // valid UTF-8: each run of invalid bytes became one U+FFFD
  int64_t cursor = 0;  // where the next read starts
  bool expired = false;  // the cursor lay before the oldest byte held: output was lost
};

// Reads from `cursor` to the end. While the stream is still `open`, an incomplete last character
// is left for the next read, so that a character split between two writes arrives whole.
RingRead readRing(const byteRing& ring, int64_t cursor, bool open);
// The same read for a reader who must never see a private key (the agent): the key blocks are
// found over every byte the ring holds (privateKeyBlocks, with the ring's key note and its growing
// end as the edges, key-body runs after a marker included), so a block cut by the cursor, by the
// ring's start or by output still to come is replaced all the same. While the stream is `open`,
// its undecided tail (undecidedTail) is left for a later read, the cursor stopping before it;
// otherwise the cursor is the one readRing gives.
RingRead readRingRedacted(const byteRing& ring, int64_t cursor, bool open);

}  // namespace kv
