// The MCP server's JSON values: numbers and ids keep their text, objects their repeats.
#include "base/private_keys.hpp"
#include "cmd/kestrelvane-mcp/proxy.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include <gtest/gtest.h>

using namespace kv::mcp;
using kv::kPrivateKeyRedacted;
using kv::redactPrivateKeys;

namespace {

std::string roundTrip(std::string_view text) {
  auto v = parseValue(text);
  return v ? encodeValue(*v) : "<refused>";
}

}  // namespace

TEST(McpValue, NumbersStringsAndObjectsAsTheyAreWritten) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"-0", "-0"},
      {"9007199254740993", "9007199254740993"},
      {"1.50e+02", "1.50e+02"},
      {"[1,-0.0,1E400]", "[1,-0.0,1E400]"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"("\u0041<\u2028\ud800x")", "\"A\\u003c\\u2028\xEF\xBF\xBDx\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {" {} ", "{}"},
      {"01", "<refused>"},
      {"[1,]", "<refused>"},
      {"\"a\x01\"", "<refused>"},
      {"\"\xff\"", "<refused>"},
      {"tru", "<refused>"},
      {"{\"a\":1} x", "<refused>"},
      {std::string(1001, '[') + std::string(1001, ']'), "<refused>"},
      {std::string(1000, '[') + std::string(1000, ']'), std::string(1000, '[') + std::string(1000, ']')},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in.substr(0, 40);
}

TEST(McpValue, RawMembersKeepTheirTextAndRepeats) {
  auto m = scanObject(R"({"id": -0 , "ID":"x", "params":{"a": 1.0}})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].raw, "-0");
  EXPECT_EQ((*m)[1].raw, "\"x\"");
  EXPECT_EQ((*m)[2].raw, R"({"a": 1.0})");
  EXPECT_FALSE(scanObject("[1]"));
  EXPECT_TRUE(keyFoldEquals("JSONRPC", "jsonrpc"));
  EXPECT_TRUE(keyFoldEquals("j\xC5\xBFonrpc", "jsonrpc"));
  EXPECT_FALSE(keyFoldEquals("jsonrpc2", "jsonrpc"));
}

TEST(McpValue, IdRule) {
  for (const char* ok : {"", "\"\"", "\"x\"", "0", "-0", "9007199254740993", "-12"}) EXPECT_TRUE(validID(ok)) << ok;
  for (const char* bad : {"null", "1.5", "1e3", "true", "{}", "[]", "-"}) EXPECT_FALSE(validID(bad)) << bad;
}

TEST(McpValue, IntegerAndFloatLiterals) {
  EXPECT_EQ(literalInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(literalInt64("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(literalInt64("9223372036854775808"));
  EXPECT_FALSE(literalInt64("1.0"));
  EXPECT_FALSE(literalInt64("1e2"));
  EXPECT_FALSE(literalFloat64("1e400"));
  EXPECT_EQ(literalFloat64("9600.5"), 9600.5);
}

TEST(McpRedact, EveryPrivateKeyBlockIsReplaced) {
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----";
  const std::string bare = "-----BEGIN PRIVATE KEY-----\r\nabc\r\n-----END OPENSSH PRIVATE KEY-----";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a " + rsa + " middle " + bare + " z", "a [PRIVATE KEY REDACTED] middle [PRIVATE KEY REDACTED] z"},
      {"-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----"},
      {"-----BEGIN RSA PRIVATE KEY-----\nno end", "-----BEGIN RSA PRIVATE KEY-----\nno end"},
      {"-----BEGIN rsa PRIVATE KEY-----x-----END PRIVATE KEY-----", "-----BEGIN rsa PRIVATE KEY-----x-----END PRIVATE KEY-----"},
      {"------BEGIN EC PRIVATE KEY-----x-----END EC PRIVATE KEY-----y", "-[PRIVATE KEY REDACTED]y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPrivateKeys(c.in), c.out) << c.in;
  std::string big(100000, 'A');
  EXPECT_EQ(redactPrivateKeys("-----BEGIN PRIVATE KEY-----" + big + "-----END PRIVATE KEY-----"), kPrivateKeyRedacted);
}
