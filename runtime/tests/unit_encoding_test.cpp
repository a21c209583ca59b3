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

TEST(Base64, EveryByteInEveryPlaceOfAGroupDecodesAsTheAlphabetSays) {
  // Each group decodes by lookups of its four places: every byte value in every place of a whole
  // group and of a short last group is taken as a plain reading of the alphabet takes it (one
  // symbol at a time, unused bits zero).
  const std::string stdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string urlAlphabet = stdAlphabet.substr(0, 62) + "-_";
  auto reference = [](std::string_view text, std::string_view alphabet) -> std::optional<std::string> {
    if (text.size() % 4 == 1) return std::nullopt;
    uint32_t bits = 0, count = 0;
    std::string out;
    for (char c : text) {
      const size_t v = alphabet.find(c);
      if (v == std::string_view::npos) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>(bits >> count));
        bits &= (1u << count) - 1;
      }
    }
    if (bits != 0) return std::nullopt;
    return out;
  };
  // A whole group before the one that changes, so that both the groups and the end are passed.
  for (const std::string base : {"QUJD", "QUJDRA", "QUJDREU", "QUJDREVG"}) {
    for (size_t place = 4; place < base.size(); ++place) {
      for (int b = 0; b < 256; ++b) {
        std::string text = base;
        text[place] = static_cast<char>(b);
        const std::string where = testing::PrintToString(text);
        EXPECT_EQ(base64DecodeUnpadded(text), reference(text, stdAlphabet)) << where;
        EXPECT_EQ(base64URLDecode(text), reference(text, urlAlphabet)) << where;
        std::string padded = text + std::string((4 - text.size() % 4) % 4, '=');
        if (b != '\r' && b != '\n' && b != '=') {
          EXPECT_EQ(base64Decode(padded), reference(text, stdAlphabet)) << where;
        }
      }
    }
    // The first group too.
    for (size_t place = 0; place < 4; ++place) {
      for (int b = 0; b < 256; ++b) {
        std::string text = base;
        text[place] = static_cast<char>(b);
        EXPECT_EQ(base64DecodeUnpadded(text), reference(text, stdAlphabet)) << testing::PrintToString(text);
      }
    }
  }
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(hexLower("foobar"), "666f6f626172");  // RFC 4648 base16, lowercase
  EXPECT_EQ(hexLower(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 2202 test case 2.
  EXPECT_EQ(hexLower(hmacSHA1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}
