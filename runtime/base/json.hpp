// The JSON rules of the service, in one place:
//  - encoding: record keys in declared order (ordered_json keeps insertion order; maps are built
//    sorted), "<" ">" "&" U+2028 U+2029 escaped, each invalid UTF-8 byte as \ufffd, compact or
//    indented by two spaces; a binary value as the string of its standard base64 text (padded);
//  - parsing (base/json_reader.hpp): strict RFC 8259 (a byte-order mark is malformed), nesting
//    bounded, each invalid UTF-8 byte and each lone surrogate escape read as U+FFFD, any number
//    literal accepted, time linear in the text;
//  - decoding parameters into records: exact key match, else case-insensitive; unknown keys
//    ignored, whatever they hold; null keeps the default; a key given twice keeps its last value;
//    integer fields take integer literals that fit, nothing with a fraction or an exponent.
#pragma once

#include "base/errors.hpp"
#include "base/json_reader.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Compact encoding; nullopt when the value cannot be encoded (NaN, infinity).
std::optional<std::string> encodeJSON(const Json& v);
// Two-space indentation, no trailing line break.
std::optional<std::string> encodeJSONIndented(const Json& v);
// Appends `s` as a JSON string literal with the encoder's escaping (for writers of their own
// value types).
void appendJSONString(std::string& out, std::string_view s);
// Appends a float as the encoder writes it; false (nothing appended) when it is not finite.
bool appendJSONFloat(std::string& out, double f);
// Appends `v` as it stands at nesting `depth` of a text indented by `indent` spaces a level (-1:
// compact); false when it cannot be encoded (what was appended then stays).
bool appendJSONValue(std::string& out, const Json& v, int indent, int depth);

// Parses the first JSON value of `text`; whatever follows a closing bracket is not looked at (a
// number or literal must end at white space or the end). Fails on empty input, malformed or
// unfinished JSON, and nesting deeper than kMaxJsonDepth (json_reader.hpp).
std::optional<Json> parseFirstJSON(std::string_view text);
// Parses a whole text as one JSON value (only white space may follow).
std::optional<Json> parseJSON(std::string_view text);
// The same, with the parser's message on failure.
Result<Json> parseJSONDetailed(std::string_view text);

// Replaces every byte that is not part of valid UTF-8 by U+FFFD (one per byte).
std::string validUTF8PerByte(std::string_view s);
// Replaces every run of invalid bytes by one U+FFFD.
std::string validUTF8Runs(std::string_view s);
bool isValidUTF8(std::string_view s);

// A JSON value kept as the text it had in the input, for values passed on undecoded (the request's
// parameters): the numbers in it keep their literals.
struct RawJSON {
  std::string text;  // empty when the member was absent or null
};

// Field-wise decoding of request parameters into a record.
class Decoder {
 public:
  Decoder& field(const char* key, std::string* out);
  Decoder& field(const char* key, int64_t* out);
  Decoder& field(const char* key, int* out);
  Decoder& field(const char* key, bool* out);
  Decoder& field(const char* key, std::optional<bool>* out);
  Decoder& field(const char* key, std::map<std::string, std::string>* out);
  // Any JSON value, kept as it is (null leaves it unset).
  Decoder& field(const char* key, std::optional<Json>* out);
  // The value's own text (from decodeValue: its encoding).
  Decoder& field(const char* key, RawJSON* out);
  // A custom setter: returns false when the value does not fit.
  Decoder& custom(const char* key, std::function<bool(const Json&)> set);

  // Decodes `raw` (empty means {}) into the registered fields; only white space may follow the
  // value. Members that match no field are checked as JSON and not built. On failure:
  // INVALID_PARAMS "Invalid request parameters".
  Err decode(std::string_view raw) const;
  // The same for the first JSON value of `text` (a request body): whatever follows a closing
  // bracket is not looked at; empty text fails.
  Err decodeFirst(std::string_view text) const;
  // The same for a value already parsed.
  Err decodeValue(const Json& value) const;

 private:
  struct Field {
    std::string key;
    std::function<bool(const Json&)> set;
    RawJSON* raw = nullptr;  // set: the member's text is stored as it stands
    std::string* text = nullptr;  // set: a text field, decoded from the member's text directly
  };
  const Field* match(std::string_view key) const;
  Err decodeText(std::string_view text, bool whole) const;
  std::vector<Field> fields_;
};

// Helpers for handlers that build JSON from records.
Json jsonArray();  // an empty array, never null

}  // namespace kv
