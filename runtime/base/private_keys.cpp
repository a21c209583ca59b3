#include "base/private_keys.hpp"

#include "base/byte_word.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace kv {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kWords = "PRIVATE KEY";
constexpr size_t kNone = std::string_view::npos;
constexpr unsigned char kEsc = 0x1B;

// A C0 control that a terminal acts on without showing it: every one but TAB, LF and CR.
bool hiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The end of the skipped sequence that begins at `i` (see the header), or `i` when none does. A
// sequence cut short ends where its next byte would not fit.
size_t skipHidden(std::string_view s, size_t i) {
  const size_t n = s.size();
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= n || !hiddenControl(at(i))) return i;
  if (at(i) != kEsc || i + 1 == n) return i + 1;
  size_t k = i + 2;
  if (at(i + 1) == '[') {
    while (k < n && inRange(at(k), 0x30, 0x3F)) ++k;
    while (k < n && inRange(at(k), 0x20, 0x2F)) ++k;
    return k < n && inRange(at(k), 0x40, 0x7E) ? k + 1 : k;
  }
  if (at(i + 1) == ']') {
    for (; k < n; ++k) {
      if (at(k) == 0x07) return k + 1;
      if (at(k) == kEsc) return k + 1 < n && s[k + 1] == '\\' ? k + 2 : k;
      if (at(k) < 0x20) return k;
    }
    return k;
  }
  k = i + 1;
  while (k < n && inRange(at(k), 0x20, 0x2F)) ++k;
  return k < n && inRange(at(k), 0x30, 0x7E) ? k + 1 : k;
}

// The first shown byte at or after `i` (n at the end).
size_t shown(std::string_view s, size_t i) {
  for (size_t next; (next = skipHidden(s, i)) != i;) i = next;
  return i;
}

struct Marker {
  size_t begin = 0, end = 0;
  bool opens = false;  // a begin marker
};

// Reads over the markers of one text. `cut` is set once a marker that was being read ran into the
// text's end.
class MarkerScan {
 public:
  explicit MarkerScan(std::string_view s) : s_(s) {}

  // The first marker of the kind asked for whose first dash lies in [from, limit).
  std::optional<Marker> next(bool opens, size_t from, size_t limit) {
    for (auto m = any(from, limit); m; m = any(m->begin + 1, limit))
      if (m->opens == opens) return m;
    return std::nullopt;
  }

  bool cut() const { return cut_; }

 private:
  // `word` at `i`, skipped sequences passed over before each of its characters: the offset after it,
  // or npos.
  size_t expect(size_t i, std::string_view word) {
    for (char c : word) {
      i = shown(s_, i);
      if (i == s_.size()) return ranOut();
      if (s_[i] != c) return kNone;
      ++i;
    }
    return i;
  }

  size_t ranOut() {
    cut_ = true;
    return kNone;
  }

  // The marker whose first dash is at `at`, or none.
  std::optional<Marker> markerAt(size_t at) {
    size_t p = expect(at, kDashes);
    if (p == kNone) return std::nullopt;
    p = shown(s_, p);
    if (p == s_.size()) {
      ranOut();
      return std::nullopt;
    }
    const bool opens = s_[p] == 'B';
    p = expect(p, opens ? "BEGIN " : "END ");
    if (p == kNone) return std::nullopt;
    // The label and the words: a run of capital letters and blanks whose last eleven are the words.
    char last[11];
    size_t count = 0;
    for (;;) {
      p = shown(s_, p);
      if (p == s_.size()) {
        ranOut();
        return std::nullopt;
      }
      const char c = s_[p];
      if (!((c >= 'A' && c <= 'Z') || c == ' ')) break;
      last[count++ % sizeof last] = c;
      ++p;
    }
    if (count < kWords.size()) return std::nullopt;
    for (size_t k = 0; k < kWords.size(); ++k)
      if (last[(count - kWords.size() + k) % sizeof last] != kWords[k]) return std::nullopt;
    p = expect(p, kDashes);
    if (p == kNone) return std::nullopt;
    return Marker{at, p, opens};
  }

  // The first marker of either kind whose first dash lies in [from, limit). A marker's first dash is
  // one of the last five of a run of dashes, since a dash further back is followed by a sixth, and
  // it is the fifth from the run's end unless a skipped sequence (or the text's end) follows the run.
  std::optional<Marker> any(size_t from, size_t limit) {
    const size_t n = s_.size();
    for (size_t i = from; i < limit;) {
      const void* dash = std::memchr(s_.data() + i, '-', limit - i);
      if (!dash) return std::nullopt;
      const size_t a = static_cast<const char*>(dash) - s_.data();
      size_t b = a;
      while (b < n && s_[b] == '-') ++b;
      const bool openEnded = b == n || hiddenControl(static_cast<unsigned char>(s_[b]));
      const size_t fifth = b - std::min(b - a, kDashes.size());
      const size_t first = openEnded ? fifth : (b - a >= kDashes.size() ? fifth : b);
      const size_t last = openEnded ? b : std::min(b, first + 1);
      for (size_t c = first; c < last && c < limit; ++c)
        if (auto m = markerAt(c)) return m;
      i = b;
    }
    return std::nullopt;
  }

  std::string_view s_;
  bool cut_ = false;
};

bool hasHiddenControl(std::string_view s) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (!byte_word::below(w, 0x20)) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (hiddenControl(static_cast<unsigned char>(s[k]))) return true;
  }
  for (; i < s.size(); ++i)
    if (hiddenControl(static_cast<unsigned char>(s[i]))) return true;
  return false;
}

}  // namespace

bool mayHoldPrivateKey(std::string_view text) {
  return text.find(kDashes) != kNone || hasHiddenControl(text);
}

std::vector<KeyBlock> privateKeyBlocks(std::string_view s, KeyBlockEdges edges) {
  std::vector<KeyBlock> blocks;
  MarkerScan scan(s);
  size_t pos = 0;
  if (edges.headInside) {
    if (edges.headEnd != kNone) {
      pos = std::min(edges.headEnd, s.size());
    } else {
      auto end = scan.next(false, 0, s.size());
      pos = end ? end->end : s.size();
    }
    blocks.push_back({0, pos});
  }
  while (pos < s.size()) {
    auto begin = scan.next(true, pos, s.size());
    if (!begin) break;
    auto end = scan.next(false, begin->end, s.size());
    if (!end) {
      if (edges.tailOpen) blocks.push_back({begin->begin, s.size()});
      break;  // no later begin marker has an end either
    }
    blocks.push_back({begin->begin, end->end});
    pos = end->end;
  }
  return blocks;
}

KeyBlockCut keyBlockAt(std::string_view s, size_t at, KeyBlockEdges edges) {
  MarkerScan scan(s);
  at = std::min(at, s.size());
  const auto inside = [&](size_t end) { return KeyBlockCut{true, end, scan.cut()}; };
  size_t pos = 0;
  if (edges.headInside) {
    if (edges.headEnd != kNone) {
      if (at < edges.headEnd) return inside(edges.headEnd);
      pos = edges.headEnd;
    } else {
      auto end = scan.next(false, 0, at);
      if (!end) return inside(kNone);
      if (end->end > at) return inside(end->end);
      pos = end->end;
    }
  }
  for (;;) {
    auto begin = scan.next(true, pos, at);
    if (!begin) return {false, kNone, scan.cut()};
    auto end = scan.next(false, begin->end, at);
    if (!end) return inside(kNone);
    if (end->end > at) return inside(end->end);
    pos = end->end;
  }
}

std::string redactRange(std::string_view s, size_t from, size_t to, const std::vector<KeyBlock>& blocks) {
  std::string out;
  if (from >= to) return out;
  size_t pos = from;
  for (const KeyBlock& b : blocks) {
    if (b.end <= pos) continue;
    if (b.begin >= to) break;
    if (b.begin > pos) out.append(s.substr(pos, b.begin - pos));
    out += kPrivateKeyRedacted;
    pos = b.end;
  }
  if (pos < to) out.append(s.substr(pos, to - pos));
  return out;
}

std::string redactPrivateKeys(std::string_view s) {
  return redactRange(s, 0, s.size(), privateKeyBlocks(s));
}

std::string redactPrivateKeys(std::string&& text) {
  if (!mayHoldPrivateKey(text)) return std::move(text);
  return redactPrivateKeys(std::string_view(text));
}

bool containsAsShown(std::string_view s, std::string_view phrase) {
  if (phrase.empty() || !hasHiddenControl(s)) return s.find(phrase) != kNone;
  for (size_t i = s.find(phrase[0]); i != kNone; i = s.find(phrase[0], i + 1)) {
    size_t p = i + 1;
    size_t k = 1;
    for (; k < phrase.size(); ++k, ++p) {
      p = shown(s, p);
      if (p == s.size() || s[p] != phrase[k]) break;
    }
    if (k == phrase.size()) return true;
  }
  return false;
}

}  // namespace kv
