// Two sinks with one interface for records that write their own JSON form once, as a template over
// the sink: JsonWriter appends the encoder's text (base/json.hpp: same escaping, numbers, key
// order and indentation as encoding the built value), JsonBuilder builds the Json value. A record
// written to either gives the same text in the end, without the value being built for the text.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class JsonWriter {
 public:
  // Appends to `out`; `indent` spaces a level (-1: compact); the first value stands at `depth`.
  explicit JsonWriter(std::string& out, int indent = -1, int depth = 0)
      : out_(out), indent_(indent), depth_(depth) {}

  void beginObject() { open('{', true); }
  void endObject() { close('}'); }
  void beginArray() { open('[', false); }
  void endArray() { close(']'); }
  // The key of the next member of the open object.
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double v);  // a value that is not finite makes the text fail (ok() false)
  void boolean(bool v);
  void null();
  // A value already built, or the text of one encoded compactly or with the same indentation at
  // depth 0 (its line breaks get this place's indentation).
  void json(const Json& v);
  void encoded(std::string_view text);

  // False once a value could not be encoded; the text is then not to be used.
  bool ok() const { return ok_; }

 private:
  void value();  // separator and line break before a value
  void newline(size_t depth);
  void open(char bracket, bool object);
  void close(char bracket);
  size_t depth() const { return static_cast<size_t>(depth_) + open_.size(); }

  struct Level {
    bool object;
    bool empty;
  };
  std::string& out_;
  int indent_;
  int depth_;
  std::vector<Level> open_;
  bool afterKey_ = false;
  bool ok_ = true;
};

class JsonBuilder {
 public:
  void beginObject() { open(Json::object()); }
  void endObject() { close(); }
  void beginArray() { open(Json::array()); }
  void endArray() { close(); }
  void key(std::string_view k) { key_ = k; }
  void string(std::string_view s) { put(Json(std::string(s))); }
  void integer(int64_t v) { put(Json(v)); }
  void unsignedInteger(uint64_t v) { put(Json(v)); }
  void number(double v) { put(Json(v)); }
  void boolean(bool v) { put(Json(v)); }
  void null() { put(Json(nullptr)); }
  void json(const Json& v) { put(v); }

  // The value written (null when nothing was).
  Json take() { return std::move(root_); }

 private:
  void open(Json container);
  void close();
  void put(Json v);

  Json root_;
  std::vector<Json> open_;
  std::vector<std::string> keys_;  // the key each open container goes under in its parent
  std::string key_;
};

}  // namespace kv
