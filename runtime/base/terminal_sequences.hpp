// The sequences and characters that a terminal acts on without showing them, as the private-key
// rule (base/private_keys.hpp) passes over them: CSI (ESC [ or the C1 byte 0x9B), OSC (ESC ] or
// 0x9D, up to BEL or ST, ended early by any other control), the strings DCS, SOS, PM and APC (ESC P,
// ESC X, ESC ^, ESC _ or their C1 bytes, up to ST, ended early by ESC, CAN or SUB), ESC with
// intermediates and one final byte, every C0 control but TAB, LF and CR, the other C1 controls (raw
// 0x80-0x9F or UTF-8 C2 80-C2 9F), and the zero-width characters U+200B-U+200D, U+2060 and U+FEFF.
// ST is ESC \, 0x9C or C2 9C.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv::terminal {

inline constexpr unsigned char kEsc = 0x1B;

// A C0 control that a terminal acts on without showing it: every one but TAB, LF and CR.
inline bool hiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

inline bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Reads one text for the sequences and characters a terminal acts on without showing them.
class Sequences {
 public:
  explicit Sequences(std::string_view s) : s_(s), n_(s.size()) {}

  // The end of the skipped sequence that begins at `i`, or `i` when none does. A sequence cut
  // short ends where its next byte would not fit, or at the text's end.
  size_t skip(size_t i) const {
    if (i >= n_ || inRange(at(i), 0x20, 0x7F)) return i;
    return skipFrom(i);
  }

  // The first shown byte at or after `i` (the text's size at the end).
  size_t shown(size_t i) const {
    for (size_t next; (next = skip(i)) != i;) i = next;
    return i;
  }

  // Whether the sequence [i, end) moves the cursor to another line or place: CSI with a final of
  // the cursor, scroll and line moves, or ESC D, E or M.
  bool movesCursor(size_t i, size_t end) const {
    if (end - i == 2 && at(i) == kEsc) return at(i + 1) == 'D' || at(i + 1) == 'E' || at(i + 1) == 'M';
    unsigned char c1 = 0;
    const bool csiStart = (at(i) == kEsc && i + 1 < n_ && at(i + 1) == '[') || (c1At(i, c1) && c1 == 0x9B);
    if (!csiStart || end <= i + 1) return false;
    switch (at(end - 1)) {
      case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H':
      case 'L': case 'M': case 'S': case 'T': case 'd': case 'f': case 'r':
        return true;
      default:
        return false;
    }
  }

 private:
  // skip() for a byte that is not printable ASCII.
  size_t skipFrom(size_t i) const {
    const unsigned char c = at(i);
    if (c == kEsc) {
      if (i + 1 == n_) return n_;
      switch (at(i + 1)) {
        case '[': return csi(i + 2);
        case ']': return osc(i + 2);
        case 'P': case 'X': case '^': case '_': return controlString(i + 2);
        default: break;
      }
      size_t k = i + 1;
      while (k < n_ && inRange(at(k), 0x20, 0x2F)) ++k;
      return k < n_ && inRange(at(k), 0x30, 0x7E) ? k + 1 : k;
    }
    if (hiddenControl(c)) return i + 1;
    if (c < 0x80) return i;
    unsigned char c1 = 0;
    if (const size_t len = c1At(i, c1)) {
      switch (c1) {
        case 0x9B: return csi(i + len);
        case 0x9D: return osc(i + len);
        case 0x90: case 0x98: case 0x9E: case 0x9F: return controlString(i + len);
        default: return i + len;
      }
    }
    return i + zeroWidthAt(i);
  }

  unsigned char at(size_t k) const { return static_cast<unsigned char>(s_[k]); }

  // A C1 control at `i`, raw or in UTF-8: its length (0 for none) and its value in `c1`.
  size_t c1At(size_t i, unsigned char& c1) const {
    const unsigned char c = at(i);
    if (inRange(c, 0x80, 0x9F)) return c1 = c, 1;
    if (c == 0xC2 && i + 1 < n_ && inRange(at(i + 1), 0x80, 0x9F)) return c1 = at(i + 1), 2;
    return 0;
  }

  size_t zeroWidthAt(size_t i) const {
    if (i + 3 > n_) return 0;
    const unsigned char a = at(i), b = at(i + 1), c = at(i + 2);
    if (a == 0xE2 && b == 0x80 && inRange(c, 0x8B, 0x8D)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0xA0) return 3;
    if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;
    return 0;
  }

  // The length of an ST at `k`, or 0.
  size_t stAt(size_t k) const {
    if (at(k) == kEsc) return k + 1 < n_ && s_[k + 1] == '\\' ? 2 : 0;
    unsigned char c1 = 0;
    const size_t len = c1At(k, c1);
    return len && c1 == 0x9C ? len : 0;
  }

  size_t csi(size_t k) const {
    while (k < n_ && inRange(at(k), 0x30, 0x3F)) ++k;
    while (k < n_ && inRange(at(k), 0x20, 0x2F)) ++k;
    return k < n_ && inRange(at(k), 0x40, 0x7E) ? k + 1 : k;
  }

  size_t osc(size_t k) const {
    for (; k < n_; ++k) {
      if (at(k) == 0x07) return k + 1;
      if (const size_t st = stAt(k)) return k + st;
      if (at(k) < 0x20) return k;
    }
    return k;
  }

  size_t controlString(size_t k) const {
    for (; k < n_; ++k) {
      if (const size_t st = stAt(k)) return k + st;
      if (at(k) == kEsc || at(k) == 0x18 || at(k) == 0x1A) return k;
    }
    return k;
  }

  std::string_view s_;
  size_t n_;
};

}  // namespace kv::terminal
