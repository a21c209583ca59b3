// The JSON reader and the parameter decoder on the inputs that hostile or careless clients send:
// surrogate escapes, number literals of every form, byte-order marks, repeated keys, huge objects.
#include "base/json.hpp"
#include "base/json_reader.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include <gtest/gtest.h>

using kv::Json;

namespace {

// U+FFFD in UTF-8. The tests below expect one of these for each surrogate escape without its
// partner and for each byte that is not valid UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

// Folds refused text and values of another type into one marker, so a table row can expect a
// refusal by naming "<not a string>" as its result.
std::string parsedString(const std::string& text) {
  auto v = kv::parseJSON(text);
  return v && v->is_string() ? v->get<std::string>() : "<not a string>";
}

}  // namespace

TEST(JsonReader, SurrogateEscapesReadLikeInvalidText) {
  struct Case { std::string text, want; } cases[] = {
      {R"("\ud800")", kFFFD},
      {R"("\udc00")", kFFFD},
      {R"("a\ud800b")", "a" + kFFFD + "b"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud800")", kFFFD + kFFFD},
      {R"("\udc00\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", kFFFD + "A"},
      {R"("\ud800\n")", kFFFD + "\n"},
      {R"("\ud800)" "\\" R"(")", "<not a string>"},  // "\ud800\" is unfinished
      {R"("\u0000\u00e9\u2028")", std::string("\0", 1) + "\xC3\xA9\xE2\x80\xA8"},
      {"\"a\xED\xA0\x80" "b\"", "a" + kFFFD + kFFFD + kFFFD + "b"},  // an encoded surrogate: three bad bytes
      {"\"\xF0\x9F\x98\"", kFFFD + kFFFD + kFFFD},  // a cut sequence
  };
  for (auto& c : cases) EXPECT_EQ(parsedString(c.text), c.want) << c.text;

  // Keys get the same replacement as values. The encoder then writes U+FFFD as its three bytes,
  // not as an escape, because by now it is valid text.
  auto object = kv::parseJSON(R"({"\udc00":"\ud800x"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*kv::encodeJSON(*object), "{\"" + kFFFD + "\":\"" + kFFFD + "x\"}");
}

TEST(JsonReader, RefusesWhatTheGrammarDoesNotAllow) {
  // Some literals are split in two, as in "\xBF" "1", because a hex escape takes every hex digit
  // that follows it and would swallow the 1. The vertical tab, the form feed and the no-break
  // space are here because JSON counts none of them as white space.
  const char* texts[] = {
      "", " ", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", " \xEF\xBB\xBF{}", "[\xEF\xBB\xBF" "1]", "{}\xEF\xBB\xBF",
      "{\"a\":1,}", "[1,]", "[,1]", "{,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{'a':1}", "[1 2]",
      "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "NaN", "Infinity", "-Infinity",
      "tru", "nul", "True", "nullx", "\"\x01\"", "\"\t\"", "\"\\q\"", "\"\\u12\"", "\"\\u12g4\"", "\"abc",
      "\v1", "\f1", "\xC2\xA0" "1", "[1]]", "{}}", "\"\\",
  };
  for (const char* t : texts) {
    const std::string text = t;
    EXPECT_FALSE(kv::parseJSON(text).has_value()) << text;
    // These three begin with a complete value, [1] or {}, so only the parser of the whole text
    // refuses them. All others are broken within the first value or right where it ends: in "01"
    // the 1 touches the finished 0.
    if (text != "[1]]" && text != "{}}" && text != "{}\xEF\xBB\xBF") {
      EXPECT_FALSE(kv::parseFirstJSON(text).has_value()) << text;
    }
  }
  // The first value of a stream: after a bracket anything may follow, a number or literal must
  // end where the value ends.
  EXPECT_EQ(*kv::parseFirstJSON("[1]]"), Json::array({1}));
  // A default Json is null. The space ends the literal, so the x behind it is never judged; in
  // "12x" below the x touches the number and the value is refused.
  EXPECT_EQ(*kv::parseFirstJSON("null x"), Json());
  EXPECT_EQ(*kv::parseFirstJSON("12\n13"), Json(12));
  EXPECT_FALSE(kv::parseFirstJSON("12x").has_value());
}

TEST(JsonReader, SaysWhereTheTextWentWrong) {
  // Bytes that do not print appear as \x escapes in the message. The 300 brackets are never
  // closed, yet the error names the depth and not the end of input: the bound must be checked
  // while descending, not once the value is complete.
  struct Case { std::string text, message; } cases[] = {
      {"{not json", "invalid character 'n' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {std::string(300, '['), "JSON nesting is too deep"},
  };
  for (auto& c : cases) {
    auto r = kv::parseJSONDetailed(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

TEST(JsonReader, EveryNumberLiteralIsAValue) {
  const double inf = std::numeric_limits<double>::infinity();
  // The literal's form picks the kind. A fraction or an exponent makes it Float even when the
  // value is whole (1e1). Otherwise a minus sign makes it Signed and no sign Unsigned, as long as
  // it fits 64 bits; one step past either limit, as with 18446744073709551616, it becomes Float.
  // Overflow gives infinity and underflow zero, not an error.
  enum Kind { Signed, Unsigned, Float };
  struct Case { std::string text; Kind kind; double value; bool negative; } cases[] = {
      {"0", Unsigned, 0, false},
      {"-0", Signed, 0, false},
      {"22", Unsigned, 22, false},
      {"-22", Signed, -22, true},
      {"9223372036854775807", Unsigned, 9223372036854775807.0, false},
      {"-9223372036854775808", Signed, -9223372036854775808.0, true},
      {"18446744073709551615", Unsigned, 18446744073709551615.0, false},
      {"18446744073709551616", Float, 18446744073709551616.0, false},
      {"-9223372036854775809", Float, -9223372036854775809.0, true},
      {"22.0", Float, 22, false},
      {"1e1", Float, 10, false},
      {"1E+2", Float, 100, false},
      {"-0.0", Float, 0, true},
      {"2.5e-3", Float, 0.0025, false},
      {"1e400", Float, inf, false},
      {"-1e400", Float, -inf, true},
      {"0.0000000001e999", Float, inf, false},
      {"1e-400", Float, 0, false},
      {"-1e-400", Float, 0, true},
      {"1" + std::string(100000, '0'), Float, inf, false},
      {"0." + std::string(100000, '0') + "1", Float, 0, false},
      {"1e99999999999999999999999", Float, inf, false},
  };
  for (auto& c : cases) {
    auto v = kv::parseJSON(c.text);
    ASSERT_TRUE(v.has_value()) << c.text.substr(0, 40);
    switch (c.kind) {
      // is_number_integer() holds for unsigned values too, so the second check is what tells the
      // kinds apart.
      case Signed: EXPECT_TRUE(v->is_number_integer() && !v->is_number_unsigned()) << c.text; break;
      case Unsigned: EXPECT_TRUE(v->is_number_unsigned()) << c.text; break;
      case Float: EXPECT_TRUE(v->is_number_float()) << c.text.substr(0, 40); break;
    }
    EXPECT_EQ(v->get<double>(), c.value) << c.text.substr(0, 40);
    // 0.0 and -0.0 compare equal, so only the sign bit shows that "-0.0" and "-1e-400" keep their
    // sign while "-0", an integer, has none to keep.
    EXPECT_EQ(std::signbit(v->get<double>()), c.negative) << c.text.substr(0, 40);
  }
}

TEST(JsonReader, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  EXPECT_EQ(*kv::encodeJSON(*kv::parseJSON(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}})")),
            R"({"a":3,"b":2,"c":{"x":[2]}})");
  // Past the size where keys are compared pairwise: every key given three times, in three rounds.
  const int n = 50000;
  std::string text = "{";
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * n + i) + ",";
  // The last member's comma becomes the closing brace.
  text.back() = '}';
  auto v = kv::parseJSON(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), static_cast<size_t>(n));
  int i = 0;
  for (auto it = v->begin(); it != v->end(); ++it, ++i) {
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
    // The last round's value counts, in the first round's order: k0 holds 100000 and k49999 holds
    // 149999.
    ASSERT_EQ(it.value(), 2 * n + i);
  }
}

TEST(JsonReader, NestingBoundHoldsForObjectsAndSkippedValues) {
  // Wraps the number 1 in `depth` containers: depth 2 with brackets gives [[1]]. The number itself
  // adds no level.
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(kv::parseJSON(nested(kv::kMaxJsonDepth, "{\"a\":", "}")).has_value());
  EXPECT_FALSE(kv::parseJSON(nested(kv::kMaxJsonDepth + 1, "{\"a\":", "}")).has_value());
  // The decoder checks members nobody reads against the same bound, the record counting as one.
  kv::Decoder d;
  // decode() returns an error or nothing, so an empty result means success. Here the record and
  // kMaxJsonDepth - 1 arrays just reach the bound; one array more, on the next line, passes it.
  EXPECT_FALSE(d.decode("{\"x\":" + nested(kv::kMaxJsonDepth - 1, "[", "]") + "}").has_value());
  EXPECT_TRUE(d.decode("{\"x\":" + nested(kv::kMaxJsonDepth, "[", "]") + "}").has_value());
  const std::string tooDeep = nested(kv::kMaxJsonDepth + 1, "[", "]");
  // skip() builds no value but must still hold the bound.
  kv::JsonReader skipped(tooDeep);
  EXPECT_FALSE(skipped.skip());
}

TEST(JsonReader, EveryByteThatEndsAPlainRunIsSeenWhereverItStands) {
  // Long strings are passed eight bytes at a time: each byte that needs a look of its own, at
  // each place of a word and in the bytes after the last whole word, reads and is checked as it
  // is alone. `want` is the string's value, or empty when the text is refused.
  struct Stop { std::string bytes, want; } stops[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},        // UTF-8 stays
      {"\xFF", kFFFD},                  // a byte that is not UTF-8
      {"\x7F", "\x7F"},                  // plain, though not printable
      {" ", " "},
      {"\x01", ""},                      // control bytes are refused
      {"\x1F", ""},
      {std::string(1, '\0'), ""},
  };
  for (const Stop& stop : stops) {
    // The plain bytes always add up to 26, so only the place of the stop changes. With the opening
    // quote at offset 0 it stands at offset at + 1, passing through every place of an eight-byte
    // word several times.
    for (size_t at = 0; at < 27; ++at) {
      const std::string before(at, 'A'), after(26 - at, 'B');
      const std::string text = "\"" + before + stop.bytes + after + "\"";
      const std::string where = "byte " + std::to_string(at) + " of " + testing::PrintToString(text);
      Json v;
      kv::JsonReader read(text);
      // A second reader over the same text, since each keeps its own offset. Reading and skipping
      // must accept the same strings and stop at the same place.
      kv::JsonReader skip(text);
      if (stop.want.empty()) {
        EXPECT_FALSE(read.read(v)) << where;
        EXPECT_FALSE(skip.skip()) << where;
        // A refusal leaves the offset on the offending byte itself: for at = 0 that is 1, just
        // past the opening quote.
        EXPECT_EQ(read.offset(), at + 1) << where;
        EXPECT_EQ(skip.offset(), at + 1) << where;
        continue;
      }
      ASSERT_TRUE(read.read(v)) << where;
      EXPECT_EQ(v.get<std::string>(), before + stop.want + after) << where;
      EXPECT_EQ(read.offset(), text.size()) << where;
      ASSERT_TRUE(skip.skip()) << where;
      EXPECT_EQ(skip.offset(), text.size()) << where;
    }
  }
  // The closing quote ends the string wherever it stands.
  for (size_t at = 0; at < 27; ++at) {
    const std::string text = "\"" + std::string(at, 'A') + "\"" + std::string(26 - at, 'B') + "\"";
    Json v;
    kv::JsonReader read(text);
    ASSERT_TRUE(read.read(v)) << at;
    EXPECT_EQ(v.get<std::string>(), std::string(at, 'A'));
    // `at` characters and two quotes: for at = 3, "AAA" ends at offset 5. The B right behind the
    // quote is no error, because read() takes one value and leaves the rest to its caller.
    EXPECT_EQ(read.offset(), at + 2);
  }
}

TEST(Decoder, IntegerFieldsTakeIntegerLiteralsOnly) {
  int64_t port = 7;
  int small = 7;
  kv::Decoder d;
  d.field("port", &port).field("small", &small);
  const std::string huge = "1" + std::string(100000, '0');
  struct Case { std::string raw; bool ok; int64_t port; int small; } cases[] = {
      {R"({"port":22})", true, 22, 7},
      {R"({"port":-0})", true, 0, 7},
      {R"({"port":-9223372036854775808,"small":-2147483648})", true, std::numeric_limits<int64_t>::min(), std::numeric_limits<int>::min()},
      {R"({"port":22.0})", false, 7, 7},
      {R"({"port":1e1})", false, 7, 7},
      {R"({"port":-0.0})", false, 7, 7},
      {R"({"port":0e0})", false, 7, 7},
      {R"({"port":-9223372036854775809})", false, 7, 7},
      {R"({"port":9223372036854775808})", false, 7, 7},
      {R"({"port":1e400})", false, 7, 7},
      {R"({"port":)" + huge + "}", false, 7, 7},
      {R"({"small":2147483648})", false, 7, 7},
      // Members nobody reads are never an error for what they hold.
      {R"({"x":1e400,"port":22})", true, 22, 7},
      {R"({"x":)" + huge + R"(,"port":22})", true, 22, 7},
      {R"({"x":[-0.0,{"y":-1e999}],"y":"\ud800","port":22})", true, 22, 7},
      // A repeated key: its last value counts, an earlier bad one is never decoded.
      {R"({"port":1.5,"port":23})", true, 23, 7},
      {R"({"port":23,"port":1.5})", false, 7, 7},
  };
  for (auto& c : cases) {
    // The decoder writes through pointers and leaves a field alone when its member is missing, so
    // each row has to start from 7 again; that is why `small` is still 7 after {"port":22}.
    port = small = 7;
    auto err = d.decode(c.raw);
    EXPECT_EQ(!err, c.ok) << c.raw.substr(0, 60);
    // Refused rows end here, so their port and small columns are not compared.
    if (err) {
      EXPECT_EQ(err->toRPC().code, "INVALID_PARAMS");
      continue;
    }
    EXPECT_EQ(port, c.port) << c.raw.substr(0, 60);
    EXPECT_EQ(small, c.small) << c.raw.substr(0, 60);
  }
}

// Reading members where they stand must decide exactly as decoding the parsed object does.
TEST(Decoder, TextAndParsedValueDecodeAlike) {
  struct Record {
    std::string s;
    // Starts at -1 so that a count left alone differs from a decoded 0.
    int64_t n = -1;
    std::optional<bool> flag;
    std::map<std::string, std::string> map;
    std::optional<Json> any;
    bool operator==(const Record&) const = default;
  };
  // The decoder keeps pointers into `r`, so the record must outlive it.
  auto decoder = [](Record& r) {
    kv::Decoder d;
    d.field("name", &r.s).field("count", &r.n).field("flag", &r.flag).field("map", &r.map).field("any", &r.any);
    return d;
  };
  // Parsing merges repeated keys but keeps "name" and "NAME" as two members, and the decoder
  // matches names without regard to case. Reading from the text must settle both the same way: in
  // the last row the "x" is dropped by parsing, so it must not fail the text either.
  const char* texts[] = {
      R"({"name":"a","NAME":"b"})",
      R"({"NAME":"b","name":"a"})",
      R"({"count":1,"Count":2,"count":3})",
      R"({"Count":2,"count":1})",
      R"({"nAmE":"x","unknown":{"deep":[1,2,{"z":null}]}})",
      R"({"name":null,"count":null,"flag":true})",
      R"({"map":{"a":"1","b":null,"a":"2"}})",
      R"({"map":{"a":1}})",
      R"({"any":{"k":[1,"2",null]},"any":null})",
      R"({"any":[1e1,-0]})",
      R"({"flag":"true"})",
      R"({"name":"x"}  )",
      "null",
      "[]",
      "\"s\"",
      R"({"name":"\u00e9\ud800"})",
      R"({"count":5,"count":"x","count":6})",
  };
  for (const char* t : texts) {
    Record fromText, fromValue;
    auto a = decoder(fromText).decode(t);
    auto parsed = kv::parseJSON(t);
    ASSERT_TRUE(parsed.has_value()) << t;
    auto b = decoder(fromValue).decodeValue(*parsed);
    EXPECT_EQ(a.has_value(), b.has_value()) << t;
    // Compared after a refusal as well: both ways must leave the same fields written when decoding
    // fails partway.
    EXPECT_TRUE(fromText == fromValue) << t;
  }
}

TEST(Decoder, RawMembersKeepTheirText) {
  std::string method;
  kv::RawJSON params;
  kv::Decoder d;
  // A RawJSON field takes the member's text as it stands: spaces inside it stay, those around it
  // do not, and numbers keep their form, so 1e400 is not turned into infinity. A null member
  // leaves it empty, as a missing one does.
  d.field("method", &method).field("params", &params);
  struct Case { std::string body; bool ok; std::string method, params; } cases[] = {
      {R"({"method":"x","params":{"port":1e1, "a":[22.0,-0.0]}} trailing)", true, "x", R"({"port":1e1, "a":[22.0,-0.0]})"},
      {R"({"method":"x","params": 1e400 })", true, "x", "1e400"},
      {R"({"params":"\ud800","Params":[1]})", true, "", "[1]"},
      {R"({"params":1,"params":2})", true, "", "2"},
      {R"({"method":"x","params":null})", true, "x", ""},
      {R"({"method":"x"})", true, "x", ""},
      {"null", true, "", ""},
      {R"({"method":5})", false, "", ""},
      {R"({"method":"x","params":{"a":})", false, "", ""},
      {"", false, "", ""},
      {"\xEF\xBB\xBF{\"method\":\"x\"}", false, "", ""},
      {"[]", false, "", ""},
  };
  for (auto& c : cases) {
    method.clear();
    params.text.clear();
    // Only the first value is decoded, so " trailing" is ignored. Empty text is an error here.
    auto err = d.decodeFirst(c.body);
    EXPECT_EQ(!err, c.ok) << c.body;
    if (err) continue;
    EXPECT_EQ(method, c.method) << c.body;
    EXPECT_EQ(params.text, c.params) << c.body;
  }
  // From a parsed value there is no text left: the member's encoding stands in for it.
  ASSERT_FALSE(d.decodeValue(Json{{"params", {{"a", 1}}}}).has_value());
  // The encoder adds no spaces, so the text is exact here; spacing or number forms from an
  // original text could not come back this way.
  EXPECT_EQ(params.text, R"({"a":1})");
}
