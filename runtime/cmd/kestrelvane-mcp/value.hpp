// The MCP server's JSON values. Numbers stay the decimal text they were written with, from the
// agent's input to the runtime and from the runtime's reply to the agent; object members keep
// their input order with repeats, so that fixed records can match keys without regard to case
// and refuse a key given twice. Objects are written in byte order of their keys, a repeated
// key once, with its last value.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::mcp {

struct Value {
  // Raw: JSON encoded beforehand, written as it stands (never read from input).
  enum class Kind { Null, Bool, Number, String, Array, Object, Raw };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  bool flag = false;
  std::string text;  // a number's literal, a string's content or the raw JSON
  std::vector<Value> items;
  std::vector<Member> members;  // in input order, repeats kept

  static Value boolean(bool b);
  static Value number(std::string literal);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object();
  static Value raw(std::string encoded);

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isBool() const { return kind == Kind::Bool; }

  // The last member of exactly this name, or null.
  const Value* find(std::string_view key) const;
  // Replaces the members of that name by one, or appends it.
  Value& set(std::string key, Value v);
};

// The innermost nesting the reader accepts; deeper input is refused, never recursed into.
inline constexpr int kMaxValueDepth = 1000;

// What a lone surrogate escape ("\ud800" without its other half) decodes to: U+FFFD, or the
// surrogate's own three bytes, which are not valid UTF-8, so that a check of the decoded text can
// refuse it (the agent's arguments: a text is passed on as it was sent or not at all).
enum class LoneSurrogates { Replace, Keep };

// One pass over a JSON text, for readers that keep only part of it (parseValue reads with it too).
// The grammar, nesting bound and decoding are parseValue's; the caller checks the text as UTF-8
// first. `depth` counts the containers open around the value; `out` null checks without building.
class ValueReader {
 public:
  explicit ValueReader(std::string_view t, LoneSurrogates lone = LoneSurrogates::Replace) : t_(t), lone_(lone) {}
  explicit ValueReader(std::string&&, LoneSurrogates = LoneSurrogates::Replace) = delete;  // it keeps a view of the text

  bool value(Value* out, int depth);
  // The next value checked without being built, and its text as it stands (white space before
  // it skipped, none after it taken).
  bool rawValue(std::string_view& text, int depth);
  // An object key (white space before it skipped).
  bool key(std::string& out) { return text(out); }
  // An object key as a view: of the text itself when the key holds no escape, else of `decoded`,
  // which then holds the key decoded.
  bool keyView(std::string_view& out, std::string& decoded);
  // A string value, decoded (white space before it skipped).
  bool text(std::string& out);
  // Skips white space and takes `c` when it comes next.
  bool consume(char c) {
    space();
    if (pos_ == t_.size() || t_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Skips white space; the next byte, or -1 at the end.
  int peek() {
    space();
    return pos_ < t_.size() ? static_cast<unsigned char>(t_[pos_]) : -1;
  }
  bool atEnd() {
    space();
    return pos_ == t_.size();
  }
  // The bytes not read yet.
  size_t left() const { return t_.size() - pos_; }

 private:
  // Inline: it runs between any two tokens, and compact text has none to skip.
  void space() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word, Value* out, Value v);
  bool digits();
  bool number(Value* out);
  static int hexDigit(char c);
  bool hex4(uint32_t& v);
  static void appendUTF8(std::string& s, uint32_t cp);
  bool escape(std::string* out);
  bool string(std::string* out);
  bool array(Value* out, int depth);
  bool object(Value* out, int depth);

  std::string_view t_;
  size_t pos_ = 0;
  LoneSurrogates lone_;
};

// A whole text as one value (white space around it only). The text must be valid UTF-8;
// escapes are decoded, a lone surrogate escape as `lone` says.
Result<Value> parseValue(std::string_view text, LoneSurrogates lone = LoneSurrogates::Replace);
// Whether the text is one valid JSON value of valid UTF-8.
bool validJSON(std::string_view text);

// The members of a top-level object with their undecoded texts, in input order, repeats kept.
// Fails when the text is not one object.
struct RawMember {
  std::string key;
  std::string_view raw;  // a view into the scanned text
};
Result<std::vector<RawMember>> scanObject(std::string_view text);

// Compact JSON: objects in byte order of their keys (a repeated key once, the last value),
// strings with the shared escaping (< > & U+2028 U+2029 escaped, invalid UTF-8 as U+FFFD).
void encodeValue(std::string& out, const Value& v);
std::string encodeValue(const Value& v);

// Whether an object key names a fixed record's field (`name` in lower case) without regard to
// case, folding as Go does: ASCII letters, and also the long s (U+017F) as "s" and the Kelvin
// sign (U+212A) as "k".
bool keyFoldEquals(std::string_view key, std::string_view name);

// A number literal read as a 64-bit integer (no fraction or exponent), or nullopt.
std::optional<int64_t> literalInt64(std::string_view literal);
// A number literal read as a 64-bit float; nullopt beyond the float range.
std::optional<double> literalFloat64(std::string_view literal);

}  // namespace kv::mcp
