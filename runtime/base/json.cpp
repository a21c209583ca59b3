#include "base/json.hpp"

#include "base/text.hpp"

#include "base/byte_word.hpp"
#include "base/base64_append.hpp"
#include "base/json_reader.hpp"
#include "base/utf8_sequence.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kv {
namespace {

// How the encoder writes each byte: 0 as it is, 1 after a backslash (" and \), 2 another way (a
// control byte, < > &, or the start of a UTF-8 sequence).
struct ByteClassTable {
  unsigned char kind[256] = {};
  constexpr ByteClassTable() {
    for (int c = 0; c < 256; ++c) kind[c] = c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' ? 2 : 0;
    kind[static_cast<unsigned char>('"')] = 1;
    kind[static_cast<unsigned char>('\\')] = 1;
  }
};
constexpr ByteClassTable kByteClass;

// The escape of an ASCII byte of kind 2: a short form where JSON has one, else \u00XX.
struct EscapeTable {
  char text[128][6] = {};
  unsigned char size[128] = {};
  constexpr EscapeTable() {
    const char* hex = "0123456789abcdef";
    for (int c = 0; c < 128; ++c) {
      const char shortForm = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c == '\b' ? 'b' : c == '\f' ? 'f' : 0;
      text[c][0] = '\\';
      if (shortForm != 0) {
        text[c][1] = shortForm;
        size[c] = 2;
      } else {
        text[c][1] = 'u';
        text[c][2] = '0';
        text[c][3] = '0';
        text[c][4] = hex[c >> 4];
        text[c][5] = hex[c & 15];
        size[c] = 6;
      }
    }
  }
};
constexpr EscapeTable kEscape;

// Whether one of the eight bytes of `v` is written another way than as it is or after a
// backslash: a control byte, < > & or a byte above ASCII.
inline bool slowWord(uint64_t v) {
  using namespace byte_word;
  return (high(v) | below(v, 0x20) | equal(v, '<') | equal(v, '>') | equal(v, '&')) != 0;
}

// The encoding is gathered in a small buffer, eight input bytes at a time where none of them needs
// more than a backslash; " and \ take theirs without a branch, as they are frequent in texts that
// hold JSON themselves.
void appendString(std::string& out, std::string_view s) {
  static_assert(std::endian::native == std::endian::little, "the words are read with their first byte lowest");
  constexpr size_t kBlock = 4096;
  // One round writes at most 20 bytes: seven bytes of two characters each and one 6-byte form.
  char buf[kBlock + 24];
  char* w = buf;
  out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  *w++ = '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* const end = p + s.size();
  while (p < end) {
    if (w >= buf + kBlock) {
      out.append(buf, static_cast<size_t>(w - buf));
      w = buf;
    }
    const auto* stop = end;
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if (!slowWord(v)) {
        // The word in pieces, each up to a byte that takes a backslash (a word without one is a
        // single piece); a piece is stored as a whole word and the next one written over what
        // lies past its end.
        size_t from = 0;
        for (uint64_t m = byte_word::exactlyEqual(v, '"') | byte_word::exactlyEqual(v, '\\'); m != 0; m &= m - 1) {
          const size_t at = static_cast<size_t>(std::countr_zero(m)) >> 3;
          const uint64_t piece = v >> (8 * from);
          std::memcpy(w, &piece, 8);
          w += at - from;
          *w++ = '\\';
          from = at;
        }
        const uint64_t piece = v >> (8 * from);
        std::memcpy(w, &piece, 8);
        w += 8 - from;
        p += 8;
        continue;
      }
      stop = p + 8;
    }
    while (p < stop && kByteClass.kind[*p] <= 1) {
      const unsigned char c = *p++;
      *w = '\\';
      w += kByteClass.kind[c];
      *w++ = static_cast<char>(c);
    }
    if (p == stop) continue;
    const unsigned char c = *p;
    if (c < 0x80) {
      std::memcpy(w, kEscape.text[c], 6);
      w += kEscape.size[c];
      ++p;
      continue;
    }
    const size_t len = utf8SequenceAt(s, static_cast<size_t>(p - begin));
    if (len == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
    } else {
      std::memcpy(w, p, len);
      w += len;
      p += len;
    }
  }
  *w++ = '"';
  out.append(buf, static_cast<size_t>(w - buf));
}

// Floats as Go writes them: shortest round-trip text, exponent form below 1e-6 and from 1e21.
bool appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7"
    auto e = t.find('e');
    if (e != std::string_view::npos && e + 3 < t.size() + 1 && t[e + 2] == '0' && t.size() - e == 4) {
      out.append(t.substr(0, e + 2));
      out.append(t.substr(e + 3));
      return true;
    }
  }
  out.append(t);
  return true;
}

bool encodeValue(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * indent, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case Json::value_t::number_float: return appendFloat(out, v.get<double>());
    case Json::value_t::string: appendString(out, v.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; return true; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        if (!encodeValue(out, e, indent, depth + 1)) return false;
      }
      newline(depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return true; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        appendString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        if (!encodeValue(out, it.value(), indent, depth + 1)) return false;
      }
      newline(depth);
      out.push_back('}');
      return true;
    }
    case Json::value_t::binary: {
      // Bytes travel as the string of their base64 text, which needs no escaping: written
      // straight into the output.
      const auto& bytes = v.get_binary();
      out.push_back('"');
      appendBase64(out, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      out.push_back('"');
      return true;
    }
    default: return false;  // discarded values have no JSON form
  }
}

Result<Json> parseImpl(std::string_view text, bool whole) {
  JsonReader r(text);
  Json root;
  if (!r.read(root) || !(whole ? r.expectEnd() : r.expectFirstValueEnd(root.is_structured())))
    return Error::plain(r.error());
  return root;
}

std::optional<Json> firstOrNone(Result<Json> r) {
  if (!r) return std::nullopt;
  return std::move(r).value();
}

template <class Int>
bool setInteger(const Json& v, Int* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        x > static_cast<int64_t>(std::numeric_limits<Int>::max()))
      return false;
    *out = static_cast<Int>(x);
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    *out = static_cast<Int>(x);
    return true;
  }
  return false;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { appendString(out, s); }
bool appendJSONFloat(std::string& out, double f) { return appendFloat(out, f); }
bool appendJSONValue(std::string& out, const Json& v, int indent, int depth) {
  return encodeValue(out, v, indent, depth);
}

std::optional<std::string> encodeJSON(const Json& v) {
  std::string out;
  if (!encodeValue(out, v, -1, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> encodeJSONIndented(const Json& v) {
  std::string out;
  if (!encodeValue(out, v, 2, 0)) return std::nullopt;
  return out;
}

std::optional<Json> parseFirstJSON(std::string_view text) { return firstOrNone(parseImpl(text, false)); }
std::optional<Json> parseJSON(std::string_view text) { return firstOrNone(parseImpl(text, true)); }
Result<Json> parseJSONDetailed(std::string_view text) { return parseImpl(text, true); }

std::string validUTF8PerByte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      out += kReplacementUTF8;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string validUTF8Runs(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool inBad = false;
  while (i < s.size()) {
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      if (!inBad) out += kReplacementUTF8;
      inBad = true;
      ++i;
    } else {
      inBad = false;
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time while they last.
    uint64_t word;
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), byte_word::high(word) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Decoder& Decoder::custom(const char* key, std::function<bool(const Json&)> set) {
  fields_.push_back({key, std::move(set)});
  return *this;
}

Decoder& Decoder::field(const char* key, std::string* out) {
  custom(key, [out](const Json& v) {
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  });
  fields_.back().text = out;
  return *this;
}
Decoder& Decoder::field(const char* key, int64_t* out) {
  return custom(key, [out](const Json& v) { return setInteger(v, out); });
}
Decoder& Decoder::field(const char* key, int* out) {
  return custom(key, [out](const Json& v) { return setInteger(v, out); });
}
Decoder& Decoder::field(const char* key, bool* out) {
  return custom(key, [out](const Json& v) {
    if (!v.is_boolean()) return false;
    *out = v.get<bool>();
    return true;
  });
}
Decoder& Decoder::field(const char* key, std::optional<bool>* out) {
  return custom(key, [out](const Json& v) {
    if (!v.is_boolean()) return false;
    *out = v.get<bool>();
    return true;
  });
}
Decoder& Decoder::field(const char* key, std::map<std::string, std::string>* out) {
  return custom(key, [out](const Json& v) {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) {
        (*out)[it.key()] = "";
        continue;
      }
      if (!it.value().is_string()) return false;
      (*out)[it.key()] = it.value().get<std::string>();
    }
    return true;
  });
}
Decoder& Decoder::field(const char* key, std::optional<Json>* out) {
  return custom(key, [out](const Json& v) {
    *out = v;
    return true;
  });
}

Decoder& Decoder::field(const char* key, RawJSON* out) {
  fields_.push_back({key,
                     [out](const Json& v) {
                       auto text = encodeJSON(v);
                       if (!text) return false;
                       out->text = std::move(*text);
                       return true;
                     },
                     out});
  return *this;
}

const Decoder::Field* Decoder::match(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  for (const auto& f : fields_)
    if (equalFoldASCII(f.key, key)) return &f;
  return nullptr;
}

Err Decoder::decode(std::string_view raw) const {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  if (i == raw.size()) return std::nullopt;
  return decodeText(raw, true);
}

Err Decoder::decodeFirst(std::string_view text) const { return decodeText(text, false); }

// Reads the top-level object member by member: each value is checked where it stands, and only
// members whose key matches a field are kept and built, so that a member nobody reads costs one
// pass, no memory, and never fails the call for what it holds.
Err Decoder::decodeText(std::string_view text, bool whole) const {
  JsonReader r(text);
  if (r.peek() != '{') {
    Json v;
    if (!r.read(v) || !(whole ? r.expectEnd() : r.expectFirstValueEnd(v.is_structured())))
      return RPCError::invalidParams();
    return decodeValue(v);
  }
  r.consume('{');
  struct Member {
    std::string key;
    const Field* field;
    std::string_view value;
  };
  std::vector<Member> matched;
  std::string key;
  if (!r.consume('}')) {
    do {
      key.clear();
      if (!r.readKey(key) || !r.consume(':')) return RPCError::invalidParams();
      r.peek();
      const size_t begin = r.offset();
      if (!r.skip(1)) return RPCError::invalidParams();
      if (const Field* f = match(key)) matched.push_back({key, f, text.substr(begin, r.offset() - begin)});
    } while (r.consume(','));
    if (!r.consume('}')) return RPCError::invalidParams();
  }
  if (whole && !r.expectEnd()) return RPCError::invalidParams();

  // A key given twice: the first member's place, the last member's value (as in the parsed object).
  std::vector<std::string_view> keys;
  keys.reserve(matched.size());
  for (const auto& m : matched) keys.push_back(m.key);
  std::vector<char> dropped(matched.size(), 0);
  findRepeatedKeys(keys, [&](size_t first, size_t later) {
    matched[first].value = matched[later].value;
    dropped[later] = 1;
  });
  for (size_t i = 0; i < matched.size(); ++i) {
    const std::string_view value = matched[i].value;
    if (dropped[i] || value.front() == 'n') continue;  // null keeps the default
    if (matched[i].field->raw) {
      matched[i].field->raw->text.assign(value);
      continue;
    }
    if (std::string* text = matched[i].field->text) {
      // A text member is decoded from where it stands into the field, not through a value.
      std::string decoded;
      JsonReader member(value);
      if (value.front() != '"' || !member.readKey(decoded)) return RPCError::invalidParams();
      *text = std::move(decoded);
      continue;
    }
    Json v;
    JsonReader member(value);
    if (!member.read(v, 1) || !matched[i].field->set(v)) return RPCError::invalidParams();
  }
  return std::nullopt;
}

Err Decoder::decodeValue(const Json& value) const {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return RPCError::invalidParams();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* target = match(it.key());
    if (!target || it.value().is_null()) continue;
    if (!target->set(it.value())) return RPCError::invalidParams();
  }
  return std::nullopt;
}

Json jsonArray() { return Json::array(); }

}  // namespace kv
