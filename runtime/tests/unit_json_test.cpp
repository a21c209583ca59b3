#include "base/encoding.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

using kv::Json;

TEST(EncodeJSON, EscapesLikeTheWireRules) {
  struct Case { Json value; std::string want; } cases[] = {
      {Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {Json("line\u2028sep\u2029"), R"("line\u2028sep\u2029")"},
      {Json(std::string("bad\xff\xfe" "end")), R"("bad\ufffd\ufffdend")"},
      {Json("tab\tnl\nq\"bs\\\x01"), R"("tab\tnl\nq\"bs\\\u0001")"},
      {Json("привет"), "\"привет\""},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(1.5), "1.5"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(-12), "-12"},
  };
  for (auto& c : cases) EXPECT_EQ(kv::encodeJSON(c.value).value_or("<fail>"), c.want) << c.want;
}

// The encoder gathers its output in blocks and writes long plain runs straight through: every kind
// of byte is encoded the same wherever it falls against a block's end or a run's length, and long
// stretches of escapes cross blocks whole.
TEST(EncodeJSON, EscapesTheSameWhereverTheyFallInALongText) {
  struct Piece { std::string raw, encoded; } pieces[] = {
      {"\"", "\\\""}, {"\x01", "\\u0001"}, {"<", "\\u003c"}, {"\xD0\xB6", "\xD0\xB6"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xff", "\\ufffd"},
      {"\xE2\x82", "\\ufffd\\ufffd"},
  };
  for (const auto& p : pieces)
    for (size_t before : {0, 1, 254, 255, 256, 257, 2040, 2046, 2047, 2048, 2049, 4100})
      for (size_t after : {0, 3, 300}) {
        const std::string a(before, 'a'), b(after, 'b');
        EXPECT_EQ(*kv::encodeJSON(Json(a + p.raw + b)), "\"" + a + p.encoded + b + "\"") << before << " " << after;
      }
  std::string raw, want = "\"";
  for (int i = 0; i < 3000; ++i) {
    raw += i % 3 == 0 ? "\"" : i % 3 == 1 ? "&" : "\xD0\xB6";
    want += i % 3 == 0 ? "\\\"" : i % 3 == 1 ? "\\u0026" : "\xD0\xB6";
  }
  EXPECT_EQ(*kv::encodeJSON(Json(raw)), want + "\"");
  // Words that hold several quotes or backslashes among plain bytes, in every arrangement and at
  // several distances from the start.
  for (int pattern = 0; pattern < 256; ++pattern)
    for (size_t shift : {0, 1, 5, 7}) {
      std::string text(shift, 'a'), expected = "\"" + std::string(shift, 'a');
      for (int i = 0; i < 16; ++i) {
        const char c = (pattern >> (i % 8) & 1) == 0 ? 'x' : i < 8 ? '"' : '\\';
        text += c;
        expected += c == 'x' ? "x" : c == '"' ? "\\\"" : "\\\\";
      }
      EXPECT_EQ(*kv::encodeJSON(Json(text)), expected + "\"") << pattern << " " << shift;
    }
}

TEST(EncodeJSON, KeepsRecordOrderAndRefusesNaN) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({true, nullptr});
  EXPECT_EQ(*kv::encodeJSON(j), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(*kv::encodeJSONIndented(j), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}");
  EXPECT_FALSE(kv::encodeJSON(Json(std::nan(""))).has_value());
}

// Bytes (a download chunk) travel as the standard base64 of their bytes in a string: the same
// text as base64Encode, padding included, for every length of the last group.
TEST(EncodeJSON, WritesBytesAsTheirBase64Text) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff<&>\"\\", 7), std::string(262144, '\x9c')}) {
    Json j = Json::object();
    j["data"] = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    j["bytes"] = bytes.size();
    EXPECT_EQ(*kv::encodeJSON(j), "{\"data\":\"" + kv::base64Encode(bytes) + "\",\"bytes\":" + std::to_string(bytes.size()) + "}");
  }
}

TEST(ParseJSON, FirstValueOnlyAndBoundedNesting) {
  EXPECT_EQ(kv::parseFirstJSON(R"({"method":"x"} trailing garbage)")->at("method"), "x");
  EXPECT_FALSE(kv::parseJSON(R"({"a":1} x)").has_value());
  EXPECT_FALSE(kv::parseFirstJSON("").has_value());
  EXPECT_FALSE(kv::parseFirstJSON(R"({"a":)").has_value());
  std::string deep(kv::kMaxJsonDepth, '[');
  deep += std::string(kv::kMaxJsonDepth, ']');
  EXPECT_TRUE(kv::parseFirstJSON(deep).has_value());
  std::string tooDeep(1000000, '[');
  EXPECT_FALSE(kv::parseFirstJSON(tooDeep).has_value());
  // Invalid bytes inside strings are read as U+FFFD, as the decoder of the wire does.
  EXPECT_EQ(kv::parseFirstJSON("\"a\xff\"")->get<std::string>(), "a\xEF\xBF\xBD");
}

// A text field read from the request's text gets exactly what the parsed value holds.
TEST(Decoder, TextFieldsFromTheTextMatchTheParsedValue) {
  const std::string texts[] = {
      R"("")", R"("plain")", R"("a\"b\\c\/d\n\t")", R"("\u00e9\u20ac\ud83d\ude00")", R"("\ud800x\udc00")",
      "\"\xff\xfe ok \xC0\x80\"", "\"ж€😀\"", "\"" + std::string(5000, 'x') + "\\u0041\"",
  };
  for (const auto& t : texts) {
    const std::string raw = R"({"other":1,"Name":)" + t + R"(,"x":[1]})";
    std::string fromText = "-", fromValue = "-";
    kv::Decoder a, b;
    a.field("name", &fromText);
    b.field("name", &fromValue);
    EXPECT_FALSE(a.decode(raw)) << t;
    auto parsed = kv::parseJSON(raw);
    ASSERT_TRUE(parsed) << t;
    EXPECT_FALSE(b.decodeValue(*parsed)) << t;
    EXPECT_EQ(fromText, fromValue) << t;
  }
}

TEST(Decoder, MatchesKeysLikeTheWireRules) {
  std::string s;
  int64_t n = 7;
  std::optional<bool> flag;
  kv::Decoder d;
  d.field("sessionId", &s).field("cursor", &n).field("readAllowed", &flag);
  struct Case { std::string raw; bool ok; std::string s; int64_t n; std::optional<bool> flag; } cases[] = {
      {"", true, "", 7, std::nullopt},
      {"null", true, "", 7, std::nullopt},
      {R"({"sessionId":"a","cursor":3})", true, "a", 3, std::nullopt},
      {R"({"SESSIONID":"b","unknown":1})", true, "b", 7, std::nullopt},
      {R"({"sessionId":"a","sessionId":"c"})", true, "c", 7, std::nullopt},
      {R"({"sessionId":null,"cursor":null,"readAllowed":false})", true, "", 7, false},
      {R"({"sessionId":7})", false, "", 7, std::nullopt},
      {R"({"cursor":1.5})", false, "", 7, std::nullopt},
      {R"({"cursor":1e2})", false, "", 7, std::nullopt},
      {R"({"cursor":18446744073709551615})", false, "", 7, std::nullopt},
      {R"([1])", false, "", 7, std::nullopt},
      {R"({"a":)", false, "", 7, std::nullopt},
  };
  for (auto& c : cases) {
    s.clear();
    n = 7;
    flag.reset();
    auto err = d.decode(c.raw);
    EXPECT_EQ(!err, c.ok) << c.raw;
    if (err) {
      EXPECT_EQ(err->toRPC().code, "INVALID_PARAMS");
      EXPECT_EQ(err->text(), "Invalid request parameters");
      continue;
    }
    EXPECT_EQ(s, c.s) << c.raw;
    EXPECT_EQ(n, c.n) << c.raw;
    EXPECT_EQ(flag, c.flag) << c.raw;
  }
}

TEST(ValidUTF8, RunsAndBytes) {
  EXPECT_EQ(kv::validUTF8Runs("a\xff\xfe" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(kv::validUTF8PerByte("a\xff\xfe" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(kv::validUTF8Runs("\xED\xA0\x80"), "\xEF\xBF\xBD");  // surrogate half
  EXPECT_TRUE(kv::isValidUTF8("ж€😀"));
  EXPECT_FALSE(kv::isValidUTF8("\xC0\x80"));
}

// Long ASCII stretches are checked several bytes at a time: a bad or cut sequence is still found
// at every offset, and a good one is still accepted there.
TEST(ValidUTF8, EverySequenceIsSeenWhereverItStandsInASCII) {
  const std::string ascii(40, 'a');
  struct Case { std::string bytes; bool valid; } cases[] = {
      {"\xff", false}, {"\xC0\x80", false}, {"\xED\xA0\x80", false}, {"\xE2\x82", false},
      {"\xF0\x9F\x98\x80", true}, {"\xD0\xB6", true}, {"\x7f", true},
  };
  for (const auto& c : cases)
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = ascii.substr(0, at) + c.bytes + ascii.substr(at);
      EXPECT_EQ(kv::isValidUTF8(text), c.valid) << at;
      EXPECT_EQ(kv::isValidUTF8(ascii.substr(0, at) + c.bytes), c.valid) << at << " at the end";
    }
}
