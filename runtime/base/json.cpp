#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kv {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts no valid sequence.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that the encoder writes as they are: ASCII from space on, other than " \ < > &.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    for (int c : {'"', '\\', '<', '>', '&'}) safe[c] = false;
  }
};
constexpr SafeTable kSafe;

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kSafe.safe[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // other controls and < > &
          out += "\\u00"; out.push_back(hex[c >> 4]); out.push_back(hex[c & 15]);
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Floats as Go writes them: shortest round-trip text, exponent form below 1e-6 and from 1e21.
bool appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7"
    auto e = t.find('e');
    if (e != std::string::npos && e + 3 < t.size() + 1 && t[e + 2] == '0' && t.size() - e == 4)
      t.erase(e + 2, 1);
  }
  out += t;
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
    default: return false;  // binary and discarded values have no JSON form
  }
}

// The DOM builder of the library, with the nesting bound checked as each container opens.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit BoundedSax(Json& root) : Base(root, false) {}
  bool start_object(std::size_t n) {
    if (++depth_ > kMaxJsonDepth) return tooDeep();
    return Base::start_object(n);
  }
  bool end_object() { --depth_; return Base::end_object(); }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxJsonDepth) return tooDeep();
    return Base::start_array(n);
  }
  bool end_array() { --depth_; return Base::end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    failed_ = true;
    message_ = ex.what();
    return false;
  }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  bool tooDeep() {
    failed_ = true;
    message_ = "JSON nesting is too deep";
    return false;
  }
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
};

Result<Json> parseImpl(std::string_view text, bool strict) {
  std::string clean = validUTF8PerByte(text);
  Json root;
  BoundedSax sax(root);
  bool ok = Json::sax_parse(clean, &sax, Json::input_format_t::json, strict);
  if (!ok || sax.failed()) return Error::plain(sax.message().empty() ? "invalid JSON" : sax.message());
  return root;
}

std::optional<Json> firstOrNone(Result<Json> r) {
  if (!r) return std::nullopt;
  return std::move(r).value();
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
      out += kReplacement;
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
      if (!inBad) out += kReplacement;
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
  return custom(key, [out](const Json& v) {
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  });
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

Err Decoder::decode(std::string_view raw) const {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  if (i == raw.size()) return decodeValue(Json::object());
  auto v = parseJSON(raw);
  if (!v) return RPCError::invalidParams();
  return decodeValue(*v);
}

Err Decoder::decodeValue(const Json& value) const {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return RPCError::invalidParams();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* target = nullptr;
    for (const auto& f : fields_)
      if (f.key == it.key()) { target = &f; break; }
    if (!target)
      for (const auto& f : fields_)
        if (equalFoldASCII(f.key, it.key())) { target = &f; break; }
    if (!target || it.value().is_null()) continue;
    if (!target->set(it.value())) return RPCError::invalidParams();
  }
  return std::nullopt;
}

Json jsonArray() { return Json::array(); }

}  // namespace kv
