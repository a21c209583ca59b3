/*
 * Reads JSON text into a Value tree, or only checks it, and writes trees back as text. parseValue,
 * validJSON and scanObject first check the whole text as UTF-8, then run a ValueReader, whose
 * methods move pos_ forward and return false at the first fault; with a null output they check
 * without building. Numbers keep their literal text, and literalInt64 and literalFloat64 convert
 * it on demand. Repeated object keys survive reading; find and encodeValue both settle on the last
 * one.
 */
#include "cmd/kestrelvane-mcp/value.hpp"

#include "base/byte_word.hpp"
#include "base/json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

namespace kv::mcp {

Value Value::boolean(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(literal);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

// encodeValue writes this text unchanged, so it has to be one complete JSON value already.
Value Value::raw(std::string encoded) {
  Value v;
  v.kind = Kind::Raw;
  v.text = std::move(encoded);
  return v;
}

// The pointer leads into members and is lost when a later set moves or removes entries.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// Leaves exactly one member of that name, at the place of the first: setting a to 4 in a=1, b=2,
// a=3 gives a=4, b=2. The reference returned holds until members changes again.
Value& Value::set(std::string key, Value v) {
  auto same = [&](const Member& m) { return m.first == key; };
  auto first = std::find_if(members.begin(), members.end(), same);
  if (first == members.end()) {
    members.emplace_back(std::move(key), std::move(v));
    return members.back().second;
  }
  first->second = std::move(v);
  members.erase(std::remove_if(first + 1, members.end(), same), members.end());
  return first->second;
}

// depth is the nesting around this value; only an object or array adds a level. Text after the
// value is not looked at, so for truex the caller must refuse the x.
bool ValueReader::value(Value* out, int depth) {
  space();
  if (pos_ >= t_.size()) return false;
  char c = t_[pos_];
  switch (c) {
    case '{': return object(out, depth + 1);
    case '[': return array(out, depth + 1);
    case '"': {
      std::string s;
      if (!string(out ? &s : nullptr)) return false;
      if (out) *out = Value::string(std::move(s));
      return true;
    }
    case 't': return literal("true", out, Value::boolean(true));
    case 'f': return literal("false", out, Value::boolean(false));
    case 'n': return literal("null", out, Value());
    default: return number(out);
  }
}

// The view starts after the leading white space and points into the reader's text, which must
// outlive it.
bool ValueReader::rawValue(std::string_view& text, int depth) {
  space();
  size_t start = pos_;
  if (!value(nullptr, depth)) return false;
  text = t_.substr(start, pos_ - start);
  return true;
}

bool ValueReader::text(std::string& out) {
  space();
  return pos_ < t_.size() && t_[pos_] == '"' && string(&out);
}

// Avoids a copy for keys without an escape: out then points into the text. Otherwise it points
// into decoded, so the caller must keep that string unchanged while using out.
bool ValueReader::keyView(std::string_view& out, std::string& decoded) {
  space();
  if (pos_ >= t_.size() || t_[pos_] != '"') return false;
  const size_t open = pos_;
  if (!string(nullptr)) return false;
  // pos_ is now past the closing quote. For "id" at 0 it is 4, and 4 - 0 - 2 leaves the two bytes
  // between the quotes.
  const std::string_view inside = t_.substr(open + 1, pos_ - open - 2);
  if (inside.find('\\') == std::string_view::npos) {
    out = inside;
    return true;
  }
  // Reading a string appends to its output, so an earlier key has to be cleared first.
  decoded.clear();
  ValueReader(t_.substr(open, pos_ - open), lone_).text(decoded);  // checked just now
  out = decoded;
  return true;
}

bool ValueReader::literal(std::string_view word, Value* out, Value v) {
  if (t_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  if (out) *out = std::move(v);
  return true;
}

bool ValueReader::digits() {
  size_t start = pos_;
  while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
  return pos_ > start;
}

// Follows the JSON grammar: "-", "1." and "1e" fail. A leading 0 ends the integer part, so 01
// reads as 0 and leaves the 1 for the caller to refuse.
bool ValueReader::number(Value* out) {
  size_t start = pos_;
  if (pos_ < t_.size() && t_[pos_] == '-') ++pos_;
  if (pos_ >= t_.size()) return false;
  if (t_[pos_] == '0') {
    ++pos_;
  } else if (t_[pos_] >= '1' && t_[pos_] <= '9') {
    digits();
  } else {
    return false;
  }
  if (pos_ < t_.size() && t_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  // Keeping the literal avoids rounding: large integers and forms such as 1.50 are written back as
  // they came.
  if (out) *out = Value::number(std::string(t_.substr(start, pos_ - start)));
  return true;
}

int ValueReader::hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValueReader::hex4(uint32_t& v) {
  if (pos_ + 4 > t_.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(t_[pos_ + i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  pos_ += 4;
  return true;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates get no special treatment
// here, so a kept lone one yields bytes that are not valid UTF-8.
void ValueReader::appendUTF8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | cp >> 6));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | cp >> 12));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | cp >> 18));
    s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Called with pos_ just after the backslash. No short escape stands for a zero byte, so plain
// staying 0 means the u form.
bool ValueReader::escape(std::string* out) {
  if (pos_ >= t_.size()) return false;
  char c = t_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return false;
  }
  if (plain) {
    if (out) out->push_back(plain);
    return true;
  }
  uint32_t cp = 0;
  if (!hex4(cp)) return false;
  // A high surrogate joins with a low one written right after it: D83D and DE00 give 10000 + (3D
  // << 10) + 200 = 1F600, all in hex.
  if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
    size_t save = pos_;
    pos_ += 2;
    uint32_t lo = 0;
    // A second escape with bad hex digits fails the whole text, whatever the surrogate mode.
    if (!hex4(lo)) return false;
    if (lo >= 0xDC00 && lo < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else {
      pos_ = save;  // the second escape stands on its own
      if (lone_ == LoneSurrogates::Replace) cp = 0xFFFD;
    }
  } else if (cp >= 0xD800 && cp < 0xE000 && lone_ == LoneSurrogates::Replace) {
    // Reached by a low surrogate without a high one before it, and by a high one that no u escape
    // follows.
    cp = 0xFFFD;
  }
  if (out) appendUTF8(*out, cp);
  return true;
}

namespace {

// The bytes that end a run of a string's plain text: the closing quote, an escape and the control
// characters, which JSON does not allow raw.
struct RunEnds {
  bool end[256] = {};
  constexpr RunEnds() {
    for (int c = 0; c < 0x20; ++c) end[c] = true;
    end[static_cast<unsigned char>('"')] = true;
    end[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr RunEnds kRunEnds;

}  // namespace

// The text is valid UTF-8 as a whole (checked before reading), so only the ASCII bytes
// matter here.
bool ValueReader::string(std::string* out) {
  // The reader must already stand on the quote; it is skipped without a test.
  ++pos_;  // the opening quote
  while (pos_ < t_.size()) {
    size_t run = pos_;
    // Goes eight bytes at a time while a full word is left; memcpy reads it without needing
    // alignment. The byte loop below finds the exact stop and handles the tail. Both tests must
    // agree on the stopping bytes, since the table is not asked about bytes skipped here.
    for (uint64_t w; run + 8 <= t_.size() && (std::memcpy(&w, t_.data() + run, 8), !byte_word::endsPlainRun<true>(w));)
      run += 8;
    while (run < t_.size() && !kRunEnds.end[static_cast<unsigned char>(t_[run])]) ++run;
    if (out) out->append(t_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= t_.size()) return false;
    char c = t_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return false;  // a raw control character
    ++pos_;
    if (!escape(out)) return false;
  }
  return false;
}

bool ValueReader::array(Value* out, int depth) {
  // Tested before any element is read, so hostile or accidental nesting cannot grow the recursion
  // beyond kMaxValueDepth.
  if (depth > kMaxValueDepth) return false;
  ++pos_;
  if (out) *out = Value::array();
  if (consume(']')) return true;
  while (true) {
    if (out) {
      // The element is made in place and filled there, so subtrees are not copied. A failure
      // leaves a partly filled tree in out, which parseValue discards.
      out->items.emplace_back();
      if (!value(&out->items.back(), depth)) return false;
    } else if (!value(nullptr, depth)) {
      return false;
    }
    if (consume(']')) return true;
    // After a comma the loop demands another value, so [1,] fails at the bracket.
    if (!consume(',')) return false;
  }
}

bool ValueReader::object(Value* out, int depth) {
  if (depth > kMaxValueDepth) return false;
  ++pos_;
  if (out) *out = Value::object();
  if (consume('}')) return true;
  while (true) {
    if (out) {
      std::string k;
      if (!key(k) || !consume(':')) return false;
      out->members.emplace_back(std::move(k), Value());
      if (!value(&out->members.back().second, depth)) return false;
    } else {
      // Checked only: the key is not decoded either.
      space();
      if (pos_ >= t_.size() || t_[pos_] != '"' || !string(nullptr) || !consume(':') || !value(nullptr, depth))
        return false;
    }
    if (consume('}')) return true;
    if (!consume(',')) return false;
  }
}

namespace {

const Error& malformed() {
  static const Error e = Error::plain("invalid JSON");
  return e;
}

}  // namespace

Result<Value> parseValue(std::string_view text, LoneSurrogates lone) {
  if (!isValidUTF8(text)) return malformed();
  ValueReader r(text, lone);
  Value v;
  // The end test refuses anything but white space after the value, as in {} x.
  if (!r.value(&v, 0) || !r.atEnd()) return malformed();
  return v;
}

bool validJSON(std::string_view text) {
  if (!isValidUTF8(text)) return false;
  ValueReader r(text);
  return r.value(nullptr, 0) && r.atEnd();
}

// Splits only the outermost object: each value is checked but kept as a view into text, which must
// outlive the result. Repeated keys stay as separate entries.
Result<std::vector<RawMember>> scanObject(std::string_view text) {
  if (!isValidUTF8(text)) return malformed();
  ValueReader r(text);
  std::vector<RawMember> out;
  if (!r.consume('{')) return malformed();
  if (!r.consume('}')) {
    while (true) {
      RawMember m;
      // Depth 1 counts the object being split, so nesting is limited just as in parseValue.
      if (!r.key(m.key) || !r.consume(':') || !r.rawValue(m.raw, 1)) return malformed();
      out.push_back(std::move(m));
      if (r.consume('}')) break;
      if (!r.consume(',')) return malformed();
    }
  }
  if (!r.atEnd()) return malformed();
  return out;
}

void encodeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.flag ? "true" : "false"; return;
    case Value::Kind::Number:
    case Value::Kind::Raw: out += v.text; return;
    case Value::Kind::String: appendJSONString(out, v.text); return;
    case Value::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        encodeValue(out, v.items[i]);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      // Byte order of the keys; of a repeated key the last member. Members built in that order
      // (strictly increasing keys: no repeats either) are written as they stand.
      auto later = [](const Value::Member& a, const Value::Member& b) { return !(a.first < b.first); };
      // The search looks for a neighbour pair that is equal or falling. Keys a, b, c have none and
      // are written directly; a, c, c has one and takes the slower path.
      if (std::adjacent_find(v.members.begin(), v.members.end(), later) == v.members.end()) {
        out.push_back('{');
        for (size_t i = 0; i < v.members.size(); ++i) {
          if (i) out.push_back(',');
          appendJSONString(out, v.members[i].first);
          out.push_back(':');
          encodeValue(out, v.members[i].second);
        }
        out.push_back('}');
        return;
      }
      // Indexes are sorted because v is const and copying subtrees would be costly. The sort must
      // be stable: equal keys then keep their order, and the last of a group is the last member.
      std::vector<size_t> order(v.members.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return v.members[a].first < v.members[b].first; });
      out.push_back('{');
      bool first = true;
      for (size_t k = 0; k < order.size(); ++k) {
        const auto& m = v.members[order[k]];
        // For b=1, a=2, b=3 the order is 1, 0, 2; index 0 is passed over and {"a":2,"b":3} is
        // written.
        if (k + 1 < order.size() && v.members[order[k + 1]].first == m.first) continue;
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, m.first);
        out.push_back(':');
        encodeValue(out, m.second);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string encodeValue(const Value& v) {
  std::string out;
  encodeValue(out, v);
  return out;
}

// Only k is folded, so name must already be lower case. Besides A to Z, two non-ASCII characters
// fold to ASCII letters: U+017F, the long s, to s and U+212A, the Kelvin sign, to k. They take two
// and three bytes of k for one of name, hence the separate indexes.
bool keyFoldEquals(std::string_view k, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < k.size(); ++i, ++j) {
    char c = k[i];
    if (k.compare(i, 2, "\xC5\xBF") == 0) {
      c = 's';
      i += 1;
    } else if (k.compare(i, 3, "\xE2\x84\xAA") == 0) {
      c = 'k';
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (j >= name.size() || name[j] != c) return false;
  }
  return j == name.size();
}

// Takes an optional minus and digits only; 1.0, 1e3 and an empty text give none.
std::optional<int64_t> literalInt64(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view d = neg ? s.substr(1) : s;
  // Nineteen digits reach at most 9999999999999999999, which fits in uint64_t, so the sum below
  // cannot wrap.
  if (d.empty() || d.size() > 19) return std::nullopt;
  uint64_t x = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  // With equal lengths, comparing the digits as text is the same as comparing the numbers.
  if (d.size() == 19 && d > "9223372036854775808") return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (x > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(x);
  }
  if (x > kMaxPositive + 1) return std::nullopt;
  // The magnitude 2^63 exists only as a negative int64_t, so it is returned as the minimum and
  // never negated from a positive value.
  return x == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(x);
}

std::optional<double> literalFloat64(std::string_view literal) {
  // strtod needs a terminating zero, which a view does not promise.
  std::string s(literal);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // ERANGE can also mean underflow, so infinity is tested too: 1e400 is refused, while 1e-400 is
  // accepted as zero or a tiny value.
  if (errno == ERANGE && std::isinf(f)) return std::nullopt;  // beyond the float range
  return f;
}

}  // namespace kv::mcp
