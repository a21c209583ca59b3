// The keychain mode's request reader: the forms it takes, what it refuses, and that the value is
// read in place unless escapes force a decoded copy (which lives in the wiped buffer).
#include "desktop/src/keychain_request.hpp"

#include <gtest/gtest.h>

using namespace kv::desktop;

namespace {

// The defaults let a refused row give only its input and false. An empty value stands for both a
// missing value and an explicit null, which the reader treats alike.
struct Case {
  std::string input;
  bool ok;
  KeychainAction action = KeychainAction::kGet;
  std::string account{};
  std::optional<std::string> value{};
};

}  // namespace

TEST(KeychainRequest, FormsAndRefusals) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const Case cases[] = {
      {R"({"action":"set","account":"a","value":")" + key + "\"}", true, KeychainAction::kSet, "a", key},
      {R"({"value":null,"account":"a","action":"delete"})", true, KeychainAction::kDelete, "a", std::nullopt},
      {R"( ["get","a",null] )", true, KeychainAction::kGet, "a", std::nullopt},
      {R"({"action":{"set":null},"account":"a","value":"x"})", true, KeychainAction::kSet, "a", "x"},
      {R"({"action":"get","account":"\u00e4\ud83d\ude00"})", true, KeychainAction::kGet, "\xC3\xA4\xF0\x9F\x98\x80", std::nullopt},
      {R"({"action":"set","account":"a","value":"\u0041\/\"\\"})", true, KeychainAction::kSet, "a", "A/\"\\"},
      {R"({"action":"set","account":"a","value":"\ud800"})", false},
      {R"({"action":"set","account":"a","value":"\udc00\ud800"})", false},
      {R"({"action":"set","account":"a","value":"\x"})", false},
      {R"({"action":"set","account":"a","value":"\u12"})", false},
      {R"({"action":"set","account":"a","value":"abc\)", false},
      {"{\"action\":\"set\",\"account\":\"a\",\"value\":\"\xC3\"}", false},
      {"{\"action\":\"set\",\"account\":\"a\",\"value\":\"\t\"}", false},
      {R"({"action":"get","account":"a"} x)", false},
      {R"({"action":"get","account":"a",})", false},
      {R"({"action":"get","account":"a","account":"b"})", false},
      {R"({"action":"get","account":"a","Action":"get"})", false},
      {R"({"action":"Get","account":"a"})", false},
      {R"({"action":{"get":null}x,"account":"a"})", false},
      {R"(["get","a"])", false},
      {R"(["get","a",null,])", false},
      {R"(["get","a","v","w"])", false},
      {R"({"action":"get","account":null})", false},
      {R"({"action":"get","account":"a","value":[]})", false},
      {R"({"action":"get","account":"a","value":nul})", false},
      {"", false},
      {"{", false},
      {"[", false},
      {"\"", false},
  };
  for (const auto& c : cases) {
    KeychainRequest req;
    bool ok = parse_keychain_request(c.input, req);
    ASSERT_EQ(ok, c.ok) << c.input;
    // A refused request has no fields to compare; what req holds after a failure is left
    // unchecked.
    if (!ok) continue;
    EXPECT_EQ(req.action, c.action) << c.input;
    EXPECT_EQ(req.account, c.account) << c.input;
    EXPECT_EQ(req.value.has_value(), c.value.has_value()) << c.input;
    if (req.value && c.value) {
      // Copied to a string before comparing because the value is a view, into either the input or
      // req.decoded. Both must outlive its use.
      EXPECT_EQ(std::string(*req.value), *c.value) << c.input;
    }
  }
}

TEST(KeychainRequest, ValueReadInPlaceUnlessEscaped) {
  std::string plain = R"({"action":"set","account":"a","value":"abc"})";
  KeychainRequest req;
  ASSERT_TRUE(parse_keychain_request(plain, req));
  // Both ends of the view lie within the input's own buffer, so the input has to stay alive and
  // unchanged as long as the value is used.
  EXPECT_GE(req.value->data(), plain.data());
  EXPECT_LE(req.value->data() + req.value->size(), plain.data() + plain.size());
  // Zero capacity shows that no second copy of the value was ever allocated.
  EXPECT_EQ(req.decoded.capacity(), 0u);

  std::string escaped = R"({"action":"set","account":"a","value":"a\u0062c"})";
  // A fresh request, so that decoded holds only what this parse writes.
  KeychainRequest other;
  ASSERT_TRUE(parse_keychain_request(escaped, other));
  EXPECT_EQ(*other.value, "abc");
  // With an escape the view points into the request's own buffer, so it is valid only while that
  // buffer is neither changed nor destroyed.
  EXPECT_EQ(other.value->data(), other.decoded.data());
}

// Accounts take 1 to 128 ASCII letters, digits, underscores or hyphens: 128 passes, 129 and the
// empty string fail.
TEST(KeychainRequest, AccountRule) {
  EXPECT_TRUE(valid_keychain_account(std::string(128, 'a')));
  EXPECT_TRUE(valid_keychain_account("AZaz09_-"));
  // The explicit length 3 keeps the NUL byte inside the string; without it the literal would end
  // at "a", which is a valid account.
  for (std::string bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                          std::string("\xC3\xA4"), std::string("a\0b", 3)})
    EXPECT_FALSE(valid_keychain_account(bad)) << bad;
}
