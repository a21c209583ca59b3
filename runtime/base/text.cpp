/*
 * Checks, trims and escapes text byte by byte, without the locale. Trimming and escaping move by
 * whole UTF-8 characters: trimSpace takes the length of a white-space character from spaceAt, and
 * visibleBytes takes the length of a valid sequence from utf8SequenceAt. The functions share no
 * state.
 */
#include "base/text.hpp"

#include "base/utf8_sequence.hpp"

#include <algorithm>

namespace kv {
namespace {

// Length of the white-space character at s[i] (0 when there is none).
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads 0 past the end, which matches none of the bytes tested below, so a character cut short
  // by the end of the text is no space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000–U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 80 to 9F count only after C2, since elsewhere they continue other characters: the dash
    // E2 80 93 holds no control.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over one character and test it.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The space must fill all the bytes from k to e. For "a" then C2 A0, e is 3, k is 1 and
    // spaceAt gives 2, so e drops to 1. A stray continuation byte after a space makes the lengths
    // differ and ends the trim.
    if (spaceAt(s, k) != e - k) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

std::string visibleBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escaped = [&](const char* prefix, unsigned char v) {
    out += prefix;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = utf8SequenceAt(s, i);
    // Only one byte is consumed, so the next one is judged afresh: E2 41 becomes \xe2 followed by
    // A.
    if (n == 0) {
      escaped("\\x", c);
      ++i;
      continue;
    }
    // Doubling the backslash keeps a literal \n in the text distinct from an escaped newline.
    // After C2 the second byte is known to exist, because the sequence was found valid.
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) escaped("\\x", c);
    else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      escaped("\\u00", static_cast<unsigned char>(s[i + 1]));
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Single quotes cannot hold a single quote, so the quoting is closed, the quote added in
    // double quotes and the quoting opened again.
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace kv
