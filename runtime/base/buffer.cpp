#include "base/buffer.hpp"

#include "base/json.hpp"
#include "base/private_keys.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kv {
namespace {

// What a lead byte announces: the length of its sequence and the range of the byte after it
// (narrower after E0, ED, F0 and F4, which would otherwise allow overlong forms, surrogates and
// code points beyond U+10FFFF). Length 0: the byte does not lead a multi-byte sequence.
struct Lead {
  size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead leadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {};
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How far past a drop the key note looks for the rest of a marker that the drop cuts, once the
// dropped bytes alone do not tell; then four times as far each time while such a marker is unread.
constexpr size_t kKeyLookBytes = 256;

// The ring's key note as the edges of its held bytes, or of a text that begins with them.
KeyBlockEdges heldEdges(const byteRing& ring) {
  const auto& cut = ring.keyCut();
  KeyBlockEdges e{.headInside = cut.inside, .tailOpen = true, .bodyRuns = true, .keySeen = cut.seen};
  if (cut.inside && cut.end >= 0) e.headEnd = static_cast<size_t>(cut.end - ring.start());
  return e;
}

// True when `tail` is shorter than the sequence its first byte announces and every byte present
// is still right for it.
bool awaitsMore(std::string_view tail) {
  const Lead lead = leadOf(static_cast<unsigned char>(tail[0]));
  if (tail.size() >= lead.length) return false;
  for (size_t k = 1; k < tail.size(); ++k) {
    const auto c = static_cast<unsigned char>(tail[k]);
    const bool ok = k == 1 ? c >= lead.lo && c <= lead.hi : isContinuation(c);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

byteRing::byteRing(byteRing&& other) noexcept
    : data_(std::move(other.data_)),
      capacity_(std::exchange(other.capacity_, 0)),
      head_(std::exchange(other.head_, 0)),
      size_(std::exchange(other.size_, 0)),
      start_(std::exchange(other.start_, 0)),
      keyCut_(std::exchange(other.keyCut_, {})),
      keyScan_(std::move(other.keyScan_)) {}

byteRing& byteRing::operator=(byteRing&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    start_ = std::exchange(other.start_, 0);
    keyCut_ = std::exchange(other.keyCut_, {});
    keyScan_ = std::move(other.keyScan_);
  }
  return *this;
}

void byteRing::append(std::string_view bytes, size_t limit) {
  if (bytes.empty()) return;
  if (limit == 0) {
    noteDrop(size_ + bytes.size(), bytes);
    if (size_ > 0) drop(size_);
    start_ += static_cast<int64_t>(bytes.size());
    return;
  }
  const size_t needed = std::min(size_ + bytes.size(), limit);
  const bool replacesAll = bytes.size() >= limit;
  if (replacesAll) noteDrop(size_ + (bytes.size() - limit), bytes);
  if (capacity_ < needed) grow(needed, limit, !replacesAll);
  if (replacesAll) {
    start_ += static_cast<int64_t>(size_ + (bytes.size() - limit));
    std::memcpy(data_.get(), bytes.data() + (bytes.size() - limit), limit);
    head_ = 0;
    size_ = limit;
    return;
  }
  // Never everything here (bytes is shorter than the limit), so the buffer stays.
  if (size_ + bytes.size() > limit) {
    const size_t n = size_ + bytes.size() - limit;
    noteDrop(n, bytes);
    drop(n);
  }
  put((head_ + size_) % capacity_, bytes);
  size_ += bytes.size();
}

void byteRing::discard(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  noteDrop(n);
  drop(n);
}

void byteRing::noteDrop(size_t n, std::string_view more) {
  const KeyBlockEdges edges = heldEdges(*this);
  if (n < size_) {
    // The dropped bytes alone mostly tell. When a marker runs on past them, it ends within its
    // line: the next look runs to the end of the line the drop ends in, unless that line is very
    // long, and only then further.
    for (size_t look = 0;; look = look == 0 ? lineRest(n, 16 * kKeyLookBytes) : std::max(kKeyLookBytes, look * 4)) {
      const size_t window = std::min(size_, n + look);
      std::string copy;
      std::string_view held;
      if (head_ + window <= capacity_) {
        held = std::string_view(data_.get() + head_, window);
      } else {
        copy = copyFrom(start_, window);  // the window wraps: once in each pass through the buffer
        held = copy;
      }
      const KeyBlockCut cut = keyBlockAt(held, n, edges);
      if (!cut.undecided) return setKeyCut(cut);
      if (window == size_) break;
    }
  }
  // Rare: the drop reaches into `more`, or a cut marker runs on to the end of what is held.
  std::string stream = copyFrom(start_);
  stream.append(more);
  setKeyCut(keyBlockAt(stream, n, edges));
}

size_t byteRing::lineRest(size_t n, size_t most) const {
  const size_t to = std::min(size_, n + most);
  size_t at = n;
  while (at < to) {
    const size_t physical = (head_ + at) % capacity_;
    const size_t span = std::min(to - at, capacity_ - physical);  // up to the buffer's end
    if (const void* lf = std::memchr(data_.get() + physical, '\n', span))
      return static_cast<size_t>(static_cast<const char*>(lf) - (data_.get() + physical)) + at + 1 - n;
    at += span;
  }
  return to - n;
}

void byteRing::setKeyCut(const KeyBlockCut& cut) {
  keyCut_.seen = keyCut_.seen || cut.seen;
  keyCut_.inside = cut.inside;
  keyCut_.end = cut.inside && cut.end != std::string_view::npos ? start_ + static_cast<int64_t>(cut.end) : -1;
}

void byteRing::drop(size_t n) {
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  start_ += static_cast<int64_t>(n);
  if (size_ == 0) {
    data_.reset();
    capacity_ = 0;
    head_ = 0;
  }
}

std::string byteRing::copyFrom(int64_t from, size_t maxBytes) const {
  from = std::clamp(from, start(), end());
  const size_t offset = static_cast<size_t>(from - start_);
  std::string out(std::min(size_ - offset, maxBytes), '\0');
  if (out.empty()) return out;
  const size_t at = (head_ + offset) % capacity_;
  const size_t first = std::min(out.size(), capacity_ - at);
  std::memcpy(out.data(), data_.get() + at, first);
  std::memcpy(out.data() + first, data_.get(), out.size() - first);
  return out;
}

void byteRing::overwrite(int64_t at, std::string_view bytes) {
  if (at < start_) {
    const auto before = static_cast<uint64_t>(start_ - at);
    if (before >= bytes.size()) return;
    bytes.remove_prefix(static_cast<size_t>(before));
    at = start_;
  }
  if (at >= end()) return;
  keyScan_.reset();  // it read the bytes as they were
  bytes = bytes.substr(0, static_cast<size_t>(end() - at));
  put((head_ + static_cast<size_t>(at - start_)) % capacity_, bytes);
}

void byteRing::grow(size_t needed, size_t limit, bool keepHeld) {
  const size_t length = std::min(std::max({capacity_ * 2, kInitialBytes, needed}), limit);
  auto fresh = std::make_unique_for_overwrite<char[]>(length);
  if (keepHeld && size_ > 0) {
    const size_t first = std::min(size_, capacity_ - head_);
    std::memcpy(fresh.get(), data_.get() + head_, first);
    std::memcpy(fresh.get() + first, data_.get(), size_ - first);
  }
  data_ = std::move(fresh);
  capacity_ = length;
  head_ = 0;
}

void byteRing::put(size_t at, std::string_view bytes) {
  const size_t first = std::min(bytes.size(), capacity_ - at);
  std::memcpy(data_.get() + at, bytes.data(), first);
  std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
}

size_t incompleteUTF8Tail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
    if (isContinuation(static_cast<unsigned char>(bytes[i]))) continue;
    if (awaitsMore(bytes.substr(i))) return n - i;
  }
  return 0;
}

RingRead readRing(const byteRing& ring, int64_t cursor, bool open) {
  RingRead r;
  r.expired = cursor < ring.start();
  const int64_t from = std::clamp(cursor, ring.start(), ring.end());
  std::string bytes = ring.copyFrom(from);
  if (open) bytes.resize(bytes.size() - incompleteUTF8Tail(bytes));
  r.cursor = from + static_cast<int64_t>(bytes.size());
  r.text = validUTF8Runs(bytes);
  return r;
}

RingRead readRingRedacted(const byteRing& ring, int64_t cursor, bool open) {
  RingRead r;
  r.expired = cursor < ring.start();
  const int64_t from = std::clamp(cursor, ring.start(), ring.end());
  const std::string held = ring.copyFrom(ring.start());
  const size_t at = static_cast<size_t>(from - ring.start());
  size_t to = held.size();
  if (open) to -= incompleteUTF8Tail(std::string_view(held).substr(at));
  const auto blocks = privateKeyBlocks(held, heldEdges(ring), &ring.keyScan(), static_cast<size_t>(ring.start()));
  if (open) to = std::max(at, std::min(to, undecidedTail(held, blocks)));
  r.cursor = from + static_cast<int64_t>(to - at);
  r.text = validUTF8Runs(redactRange(held, at, to, blocks));
  return r;
}

}  // namespace kv
