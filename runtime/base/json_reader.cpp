/*
 * Reads JSON text in one forward pass, either building a value or only checking it, with the same
 * grammar code behind both through the Build parameter. Open containers live on an explicit stack
 * instead of the call stack, while finished values and pending keys gather in flat lists from
 * which a closing bracket collects its own part. The position is kept between calls, so a caller
 * can walk an object member by member with peek, consume, readKey and skip. Malformed input makes
 * the reading functions return false with a message stored. The search for repeated keys also
 * stands alone, for decoders that keep members as text.
 */
#include "base/json_reader.hpp"

#include "base/byte_word.hpp"
#include "base/text.hpp"
#include "base/utf8_sequence.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace kv {
namespace {

constexpr bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that stand for themselves inside a string: printable ASCII other than '"' and '\\' and,
// when `high` is set, every byte above ASCII (a string that is only checked needs no UTF-8 rule:
// invalid bytes are read, not refused).
struct PlainBytes {
  // Control bytes stay false in both tables, so a raw line break stops a run and string() refuses
  // it.
  bool plain[256] = {};
  constexpr explicit PlainBytes(bool high) {
    for (int c = 0x20; c < (high ? 0x100 : 0x80); ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = plain[static_cast<unsigned char>('\\')] = false;
  }
};
constexpr PlainBytes kPlainASCII(false);
constexpr PlainBytes kPlainAny(true);

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at s[i..i+4), or -1.
int hex4(std::string_view s, size_t i) {
  // Too few bytes left gives -1 just as a bad digit does; escape() scans again to tell the two
  // apart.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The caller passes no surrogate and nothing above 0x10FFFF. U+20AC takes the three-byte branch
// and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string quoteChar(char ch) {
  if (ch == '\'') return "'\\''";
  return "'" + visibleBytes(std::string_view(&ch, 1)) + "'";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a literal that lies beyond the range of a double: an infinity when its magnitude
// is too large, a zero when it is too small, with the literal's sign.
double beyondRange(std::string_view lit) {
  const bool negative = lit[0] == '-';
  size_t i = negative ? 1 : 0;
  // Only the sign of the literal's decimal magnitude is needed here, not its digits. "123" has
  // three integer digits, so its lead is 2.
  const size_t intStart = i;
  while (i < lit.size() && isDigit(lit[i])) ++i;
  // Decimal exponent of the first significant digit.
  int64_t lead = static_cast<int64_t>(i - intStart) - 1;
  if (i - intStart == 1 && lit[intStart] == '0') {
    // "0.001" starts at -1, and the two zeros after the point bring it to -3.
    lead = -1;
    if (i < lit.size() && lit[i] == '.')
      for (++i; i < lit.size() && lit[i] == '0'; ++i) --lead;
  }
  int64_t exponent = 0;
  if (size_t e = lit.find_first_of("eE"); e != std::string_view::npos) {
    size_t k = e + 1;
    const bool down = lit[k] == '-';
    if (lit[k] == '-' || lit[k] == '+') ++k;
    // Digits stop counting once the exponent reaches 10^12, so a very long one cannot overflow
    // int64_t.
    for (; k < lit.size(); ++k)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (lit[k] - '0');
    if (down) exponent = -exponent;
  }
  // "1e400" gives 0 + 400 and so infinity; "1e-400" gives -400 and so zero.
  const double magnitude = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// Integers keep full precision: negative ones are stored signed, the others unsigned. One that
// fits neither type, such as 18446744073709551616, falls through to a double, and a double out of
// range goes to beyondRange.
Json numberValue(std::string_view lit, bool integral) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  if (integral && lit[0] == '-') {
    int64_t v;
    if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Json(v);
  } else if (integral) {
    uint64_t v;
    if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Json(v);
  }
  double d;
  if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e) return Json(d);
  return Json(beyondRange(lit));
}

// SipHash-1-3 of `s` under a key drawn once per process.
uint64_t keyedHash(std::string_view s) {
  // The random key means that which object keys share a slot cannot be worked out from the text.
  // The hash differs between processes, so it must not be stored or sent.
  static const std::array<uint64_t, 2> key = [] {
    std::array<uint64_t, 2> k{};
    // As for identifiers: no weaker randomness stands in when the system's source fails.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) std::abort();
    return k;
  }();
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t blocks = s.size() / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t m;
    std::memcpy(&m, s.data() + i * 8, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the up to seven leftover bytes, with the length in its top byte. An
  // 11-byte key gives one full block, then three bytes and the number 11.
  uint64_t last = static_cast<uint64_t>(s.size()) << 56;
  for (size_t k = 0; k < s.size() % 8; ++k)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(s[blocks * 8 + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Objects up to this size find their repeated keys by comparing each key with the earlier ones.
constexpr size_t kSmallObject = 16;

}  // namespace

void findRepeatedKeys(const std::vector<std::string_view>& keys, const std::function<void(size_t, size_t)>& repeat) {
  const size_t n = keys.size();
  if (n <= kSmallObject) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (keys[j] == keys[i]) {
          // The inner loop runs upwards and stops at its first match, so `first` is the earliest
          // position. Keys a, b, a, a report (0, 2) and then (0, 3), which lets the last value
          // win.
          repeat(j, i);
          break;
        }
    return;
  }
  // A power of two lets a mask replace the modulo, and at least twice the key count keeps half of
  // the slots free, so each probe below ends. 17 keys get 64 slots.
  size_t cap = 1;
  while (cap < 2 * n) cap <<= 1;
  std::vector<uint32_t> slots(cap, 0);  // position + 1 of the first occurrence, 0 for free
  for (size_t i = 0; i < n; ++i) {
    for (size_t h = keyedHash(keys[i]) & (cap - 1);; h = (h + 1) & (cap - 1)) {
      if (slots[h] == 0) {
        slots[h] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (keys[slots[h] - 1] == keys[i]) {
        repeat(slots[h] - 1, i);
        break;
      }
    }
  }
}

// `depth` counts the containers already open around the value, so a member read on its own still
// obeys the nesting limit of the whole text. `out` is assigned only on success.
bool JsonReader::read(Json& out, int depth) { return value<true>(&out, depth); }
bool JsonReader::skip(int depth) { return value<false>(nullptr, depth); }

// Appends to `out` without clearing it, and leaves the colon to the caller, unlike key(). It
// therefore also serves to decode a string that is a member's value.
bool JsonReader::readKey(std::string& out) {
  int c = peek();
  if (c != '"') return c < 0 ? failEnd() : fail("looking for beginning of object key string");
  return string<true>(&out);
}

// Skips white space for good, then returns the next byte as 0 to 255. The unsigned cast keeps byte
// 0xFF distinct from -1, which means the end.
int JsonReader::peek() {
  while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool JsonReader::consume(char c) {
  if (peek() != static_cast<unsigned char>(c)) return false;
  ++pos_;
  return true;
}

bool JsonReader::expectEnd() { return peek() < 0 || fail("after top-level value"); }

// Needs the position right after the value, before a peek skips the space it looks for. `{"a":1}x`
// passes, "12 x" passes, and "12x" fails.
bool JsonReader::expectFirstValueEnd(bool structured) {
  if (structured || pos_ == text_.size() || isSpace(static_cast<unsigned char>(text_[pos_]))) return true;
  return fail("after top-level value");
}

// Quotes the byte at pos_, so pos_ must be on the offending byte and inside the text; the end of
// input goes to failEnd().
bool JsonReader::fail(const char* context) {
  error_ = "invalid character " + quoteChar(text_[pos_]) + " " + context;
  return false;
}

bool JsonReader::failEnd() {
  pos_ = text_.size();
  error_ = "unexpected end of JSON input";
  return false;
}

// The outer loop starts a value and the inner loop deals with what follows one. For [1,{"a":2}]
// the object's frame records one finished value, so its closing bracket takes only the 2 and
// leaves 1 and the object for the array to collect.
template <bool Build>
bool JsonReader::value(Json* out, int depth) {
  // A failed call can leave entries behind, so the lists are emptied first. pos_ is kept, and
  // reading goes on from there.
  frames_.clear();
  values_.clear();
  keys_.clear();
  for (;;) {
    // A value starts here.
    const int c = peek();
    switch (c) {
      case '{':
      case '[': {
        if (++depth > kMaxJsonDepth) {
          error_ = "JSON nesting is too deep";
          return false;
        }
        ++pos_;
        const bool object = c == '{';
        // The sizes at the opening mark where this container's own values and keys begin. When
        // only checking, both lists stay empty.
        frames_.push_back({object, values_.size(), keys_.size()});
        if (!consume(object ? '}' : ']')) {
          if (object && !key<Build>()) return false;
          continue;
        }
        --depth;
        if constexpr (Build) object ? closeObject(frames_.back()) : closeArray(frames_.back());
        frames_.pop_back();
        break;
      }
      case '"':
        if constexpr (Build) {
          // The text is decoded straight into the new list element. The reference holds because
          // string() adds nothing to values_.
          if (!string<true>(&values_.emplace_back(Json::value_t::string).template get_ref<std::string&>()))
            return false;
        } else if (!string<false>(nullptr)) {
          return false;
        }
        break;
      case 't':
        if (!literal("true")) return false;
        if constexpr (Build) values_.emplace_back(true);
        break;
      case 'f':
        if (!literal("false")) return false;
        if constexpr (Build) values_.emplace_back(false);
        break;
      case 'n':
        if (!literal("null")) return false;
        if constexpr (Build) values_.emplace_back(nullptr);
        break;
      case -1:
        return failEnd();
      default:
        if (c != '-' && !isDigit(static_cast<char>(c))) return fail("looking for beginning of value");
        if (!number<Build>()) return false;
    }
    // After a value: close the containers it ends, or go on to the next member or element.
    for (;;) {
      // An outermost value returns before the peek below, so pos_ stays right behind it.
      // expectFirstValueEnd() and callers that cut out a member's text by offset() rely on this.
      if (frames_.empty()) {
        if constexpr (Build) *out = std::move(values_.back());
        return true;
      }
      const Frame& f = frames_.back();
      const int d = peek();
      if (d == ',') {
        ++pos_;
        if (f.object && !key<Build>()) return false;
        break;
      }
      if (d != (f.object ? '}' : ']'))
        return d < 0 ? failEnd() : fail(f.object ? "after object key:value pair" : "after array element");
      ++pos_;
      --depth;
      // `f` refers to the top frame, so the container must be closed before the frame is popped.
      if constexpr (Build) f.object ? closeObject(f) : closeArray(f);
      frames_.pop_back();
    }
  }
}

// Reads a member's name and its colon. When building, the name waits in keys_ until closeObject()
// pairs it with its value.
template <bool Build>
bool JsonReader::key() {
  const int c = peek();
  if (c != '"') return c < 0 ? failEnd() : fail("looking for beginning of object key string");
  if constexpr (Build) {
    if (!string<true>(&keys_.emplace_back())) return false;
  } else if (!string<false>(nullptr)) {
    return false;
  }
  if (consume(':')) return true;
  return peek() < 0 ? failEnd() : fail("after object key");
}

// Starts on the opening quote and moves pos_ only on success or failure; `i` does the walking.
// Stretches without escapes are appended in one piece.
template <bool Build>
bool JsonReader::string(std::string* out) {
  const char* s = text_.data();
  const size_t n = text_.size();
  const bool* plain = Build ? kPlainASCII.plain : kPlainAny.plain;
  size_t i = pos_ + 1;
  for (;;) {
    size_t run = i;
    for (;;) {
      // Whole words are skipped first; the byte loop then finds the exact stop inside the last
      // word or in a tail under eight bytes.
      for (uint64_t w; run + 8 <= n && (std::memcpy(&w, s + run, 8), !byte_word::endsPlainRun<!Build>(w));) run += 8;
      while (run < n && plain[static_cast<unsigned char>(s[run])]) ++run;
      if constexpr (Build) {
        // Valid UTF-8 stays in the run.
        if (run < n && static_cast<unsigned char>(s[run]) >= 0x80)
          if (size_t len = utf8SequenceAt(text_, run)) {
            run += len;
            continue;
          }
      }
      break;
    }
    if constexpr (Build) out->append(s + i, run - i);
    i = run;
    if (i == n) return failEnd();
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      if (!escape(i, out)) return false;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      return fail("in string literal");
    }
    // Reached only when building, since a mere check counts bytes above ASCII as plain. One byte
    // is skipped for each replacement.
    if constexpr (Build) out->append(kReplacementUTF8);  // a byte that starts no valid sequence
    ++i;
  }
}

// The escape at s[i] ('\\'), decoded into `out` when it is not null; `i` moves past it.
bool JsonReader::escape(size_t& i, std::string* out) {
  const size_t n = text_.size();
  if (i + 1 == n) return failEnd();
  char plain;
  switch (text_[i + 1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': plain = 0; break;
    default:
      pos_ = i + 1;
      return fail("in string escape code");
  }
  if (plain) {
    if (out) out->push_back(plain);
    i += 2;
    return true;
  }
  int cp = hex4(text_, i + 2);
  if (cp < 0) {
    // Moves to the first byte that is no hexadecimal digit, so the message quotes that byte, or
    // reports the end if the digits simply run out.
    for (pos_ = i + 2; pos_ < n && hexDigit(text_[pos_]) >= 0; ++pos_) {}
    return pos_ == n ? failEnd() : fail("in \\u hexadecimal character escape");
  }
  i += 6;
  // A high surrogate pairs with a low one escaped right after it; any other surrogate half stands
  // alone and reads as U+FFFD, and what follows it is read on its own.
  if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && text_[i] == '\\' && text_[i + 1] == 'u') {
    // A malformed second escape gives -1 and fails the range test. It is left unread here, and the
    // next round of string() reports it.
    int low = hex4(text_, i + 2);
    if (low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
  }
  if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
  if (out) appendUTF8(*out, static_cast<uint32_t>(cp));
  return true;
}

template <bool Build>
bool JsonReader::number() {
  const std::string_view s = text_;
  const size_t n = s.size();
  auto digitAt = [&](size_t k) { return k < n && isDigit(s[k]); };
  auto failAt = [&](size_t k, const char* context) {
    pos_ = k;
    return k == n ? failEnd() : fail(context);
  };
  size_t i = pos_;
  if (s[i] == '-') ++i;
  if (!digitAt(i)) return failAt(i, "in numeric literal");
  // A leading zero ends the integer part, so in "012" the number is 0 and the caller then meets
  // the 1 as a stray character.
  if (s[i] == '0') ++i;
  else while (digitAt(i)) ++i;
  // A fraction or an exponent makes the value a float even when it is whole, so "1.0" and "1e2" do
  // not fit integer fields.
  bool integral = true;
  if (i < n && s[i] == '.') {
    if (!digitAt(++i)) return failAt(i, "after decimal point in numeric literal");
    while (digitAt(i)) ++i;
    integral = false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digitAt(i)) return failAt(i, "in exponent of numeric literal");
    while (digitAt(i)) ++i;
    integral = false;
  }
  if constexpr (Build) values_.push_back(numberValue(s.substr(pos_, i - pos_), integral));
  pos_ = i;
  return true;
}

// Compares byte by byte so that a cut-off "nul" reports the end of input, while "nulx" quotes the
// x.
bool JsonReader::literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k == text_.size()) return failEnd();
    if (text_[pos_ + k] != word[k]) {
      pos_ += k;
      error_ = "invalid character " + quoteChar(text_[pos_]) + " in literal " + std::string(word);
      return false;
    }
  }
  pos_ += word.size();
  return true;
}

void JsonReader::closeArray(const Frame& f) {
  Json array(Json::value_t::array);
  auto& elements = array.get_ref<Json::array_t&>();
  // The elements are moved, not copied, out of the tail of values_; the resize then removes the
  // emptied slots before the array takes their place.
  elements.assign(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.values)),
                  std::make_move_iterator(values_.end()));
  values_.resize(f.values);
  values_.push_back(std::move(array));
}

// Builds the object from its members as read, straight into the library's member list: a member
// whose key came before gives its value to the first member of that key and is dropped.
void JsonReader::closeObject(const Frame& f) {
  // Each key was followed by one value, and nested containers have already shrunk to one, so keys
  // and values past the frame's marks pair up by index.
  const size_t n = keys_.size() - f.keys;
  std::string* keys = keys_.data() + f.keys;
  Json* values = values_.data() + f.values;
  std::vector<char> droppedBig;
  uint32_t droppedSmall = 0;
  size_t live = n;
  auto dropped = [&](size_t i) { return n <= kSmallObject ? (droppedSmall >> i) & 1 : droppedBig[i] != 0; };
  auto onRepeat = [&](size_t first, size_t later) {
    // For {"a":1,"b":2,"a":3} this puts 3 into slot 0 and drops slot 2, giving a:3, b:2. A third
    // "a" would overwrite slot 0 again.
    values[first] = std::move(values[later]);
    if (n <= kSmallObject) droppedSmall |= 1u << later;
    else droppedBig[later] = 1;
    --live;
  };
  if (n <= kSmallObject) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (keys[j] == keys[i]) {
          onRepeat(j, i);
          break;
        }
  } else {
    droppedBig.assign(n, 0);
    std::vector<std::string_view> views(keys, keys + n);
    // The views point into keys_, so the search must finish before the loop below moves the
    // strings away.
    findRepeatedKeys(views, onRepeat);
  }
  Json object(Json::value_t::object);
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(live);
  // Appending directly avoids the ordered object's own insertion, which searches the earlier
  // members each time. It is correct only because repeated keys are already marked.
  for (size_t i = 0; i < n; ++i)
    if (!dropped(i)) members.emplace_back(std::move(keys[i]), std::move(values[i]));
  keys_.resize(f.keys);
  values_.resize(f.values);
  values_.push_back(std::move(object));
}

}  // namespace kv
