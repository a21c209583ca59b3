#include "base/encoding.hpp"

#include <gtest/gtest.h>

using namespace kv;

namespace {

// RFC 4648 section 10, with the unpadded and URL-safe forms beside them.
struct Vector {
  std::string bytes, padded, unpadded;
} kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

}  // namespace

TEST(Base64, RFC4648VectorsRoundTripInAllThreeForms) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64Encode(v.bytes), v.padded);
    EXPECT_EQ(base64EncodeUnpadded(v.bytes), v.unpadded);
    EXPECT_EQ(base64URLEncode(v.bytes), v.unpadded);
    EXPECT_EQ(base64Decode(v.padded), v.bytes) << v.padded;
    EXPECT_EQ(base64DecodeUnpadded(v.unpadded), v.bytes) << v.unpadded;
    EXPECT_EQ(base64URLDecode(v.unpadded), v.bytes) << v.unpadded;
  }
  // The two alphabets differ in the last two symbols only.
  std::string high("\xfb\xff\xbe", 3);
  EXPECT_EQ(base64Encode(high), "+/++");
  EXPECT_EQ(base64URLEncode(high), "-_--");
  EXPECT_EQ(base64URLDecode("-_--"), high);
  // Every byte value survives.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64URLDecode(base64URLEncode(all)), all);
}

TEST(Base64, StandardPaddedDecoderRefusesEveryOtherSpelling) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks are skipped
      {"Zg", std::nullopt},          // padding missing
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm8==", std::nullopt},       // too much padding
      {"Zm9v====", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},    // padding in the middle
      {"Zm=v", std::nullopt},
      {"Zh==", std::nullopt},        // unused bits set ("f" is Zg==)
      {"Zm9=", std::nullopt},        // unused bits set ("fo" is Zm8=)
      {"Zm9v YmFy", std::nullopt},   // space is not skipped
      {"Zm9v\tYmFy", std::nullopt},
      {"Zm-v", std::nullopt},        // URL-safe symbols
      {"Zm_v", std::nullopt},
      {"Zm9\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.want) << c.text;
  EXPECT_EQ(base64Decode(std::string("Zg\0=", 4)), std::nullopt);
}

TEST(Base64, UnpaddedDecodersRefusePaddingForeignSymbolsAndLooseBits) {
  struct Case {
    const char* text;
    bool std, url;
  } cases[] = {
      {"Zm8", true, true},
      {"Zm8=", false, false},
      {"Zg==", false, false},
      {"Z", false, false},           // one symbol carries no whole byte
      {"Zm9vY", false, false},
      {"Zh", false, false},          // unused bits set
      {"Zm9", false, false},
      {"Zm9v\nYmFy", false, false},  // no line breaks here
      {"+/8", true, false},
      {"-_8", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64DecodeUnpadded(c.text).has_value(), c.std) << c.text;
    EXPECT_EQ(base64URLDecode(c.text).has_value(), c.url) << c.text;
  }
  // A 32-byte key has exactly one 43-character spelling.
  std::string key(32, '\x5a');
  std::string text = base64URLEncode(key);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(base64URLDecode(text), key);
  text.back() = static_cast<char>(text.back() + 1);
  EXPECT_EQ(base64URLDecode(text), std::nullopt) << text;
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(hexLower("foobar"), "666f6f626172");  // RFC 4648 base16, lowercase
  EXPECT_EQ(hexLower(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 2202 test case 2.
  EXPECT_EQ(hexLower(hmacSHA1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}
