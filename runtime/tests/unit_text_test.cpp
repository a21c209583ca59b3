// The shared text rules: white-space trimming, control characters, bytes shown in messages,
// shell words.
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kv {
namespace {

TEST(Text, ControlCharacters) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain text", false},
      {"tab\there", true},
      {std::string("nul\0x", 5), true},
      {"del\x7f", true},
      {"c1 \xc2\x85 next line", true},
      {"c1 \xc2\x9f last", true},
      {"nbsp \xc2\xa0 is not a control", false},
      {"Кириллица", false},
      {"cut \xc2", false},  // a lone lead byte at the end is not a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(hasControl(c.text), c.control) << c.text;
}

TEST(Text, VisibleBytes) {
  struct Case {
    std::string bytes, shown;
  } cases[] = {
      {"", ""},
      {"backup-2026-12-17T10:30:00.tar.gz", "backup-2026-12-17T10:30:00.tar.gz"},
      {"Кириллица/a b", "Кириллица/a b"},
      {"a\\b", "a\\\\b"},
      {"tab\there\nnext\rend", "tab\\there\\nnext\\rend"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9f nbsp \xc2\xa0", "c1 \\u0085 \\u009f nbsp \xc2\xa0"},
      {"latin1 caf\xe9 cut \xc2", "latin1 caf\\xe9 cut \\xc2"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleBytes(c.bytes), c.shown) << c.shown;
}

TEST(Text, TrimSpaceUnicode) {
  EXPECT_EQ(trimSpace("\xe2\x80\x83 a b\t\xe3\x80\x80"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0"), "");
  EXPECT_EQ(trimSpace("x\xc2\xa9"), "x\xc2\xa9");  // U+00A9 is not white space
}

TEST(Text, EqualFoldASCII) {
  EXPECT_TRUE(equalFoldASCII("Content-Length", "content-length"));
  EXPECT_FALSE(equalFoldASCII("content-length", "content-lengt"));
  EXPECT_FALSE(equalFoldASCII("\xc3\x84", "\xc3\xa4"));  // only ASCII letters fold
}

TEST(Text, ShellQuote) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote("$(id) `x` ;"), "'$(id) `x` ;'");
}

}  // namespace
}  // namespace kv
