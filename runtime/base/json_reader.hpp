// The JSON reader behind parseJSON and Decoder: one pass over the text, no recursion, time linear
// in the text whatever its shape.
//  - grammar: RFC 8259 and nothing more; white space is space, tab, line feed and carriage return,
//    so a byte-order mark is a stray byte like any other;
//  - nesting: at most kMaxJsonDepth open arrays and objects, counted as they open;
//  - strings: escapes decoded; a lone UTF-16 surrogate escape, and each byte that is not part of
//    valid UTF-8, read as U+FFFD;
//  - numbers: a literal without fraction or exponent that fits 64 bits is an integer (unsigned
//    when not negative, "-0" the signed 0); every other literal is a double, beyond the double
//    range an infinity or a zero of its sign, so that no literal is an error in itself;
//  - objects: members in the order of each key's first occurrence, with the value of its last.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Deeper nesting than this is refused by the reader itself (no recursion on hostile input).
inline constexpr int kMaxJsonDepth = 256;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  explicit JsonReader(std::string&&) = delete;  // the reader keeps a view of the text

  // Reads one value, white space before it skipped; `depth` containers are open around it.
  bool read(Json& out, int depth = 0);
  // Checks one value the same way without building it.
  bool skip(int depth = 0);
  // Reads an object key: a string, white space before it skipped.
  bool readKey(std::string& out);
  // Skips white space; the next byte, or -1 at the end of the text.
  int peek();
  // Skips white space and takes `c` when it comes next.
  bool consume(char c);
  // After a top-level value: fails unless only white space follows.
  bool expectEnd();
  // After a top-level value read as the first of a stream: a number or literal must end at white
  // space or the end of the text; after a closing bracket anything may follow.
  bool expectFirstValueEnd(bool structured);

  size_t offset() const { return pos_; }
  const std::string_view& text() const { return text_; }
  // Why the last call failed, worded like the common JSON decoders.
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    size_t values;  // where the container's values start in values_
    size_t keys;    // where its keys start in keys_
  };
  template <bool Build> bool value(Json* out, int depth);
  template <bool Build> bool key();
  template <bool Build> bool string(std::string* out);
  template <bool Build> bool number();
  bool literal(std::string_view word);
  bool escape(size_t& i, std::string* out);
  void closeArray(const Frame& f);
  void closeObject(const Frame& f);
  bool fail(const char* context);
  bool failEnd();

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  // Stacks of the containers being read; kept between calls so that their storage is reused.
  std::vector<Frame> frames_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

// For keys[0..n): calls repeat(first, later) for each key equal to an earlier one, `first` being
// the position of its first occurrence, in increasing order of `later`. Linear in the keys' total
// length: a table under a hash with a random key of the process, so that no chosen set of keys
// makes the lookups slow.
void findRepeatedKeys(const std::vector<std::string_view>& keys, const std::function<void(size_t, size_t)>& repeat);

}  // namespace kv
