// The host rule of server links on its own (the whole link is covered through the driver).
#include "desktop/src/server_import_link.hpp"

#include <gtest/gtest.h>

using namespace kv::desktop;

TEST(ServerLinkHost, ShownHostIsTheHostUsed) {
  struct Case {
    std::string host;
    std::string want;  // "" = refused
  } cases[] = {
      {" 10.0.0.1 ", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"[fe80::1%eth0]", ""},
      {"[::ffff:1.2.3.4]", "::ffff:1.2.3.4"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"[", ""},
      {"[]", ""},
      {"WWW.Example.COM", "www.example.com"},
      {"example.com..", ""},
      {".", ""},
      {"a.b\xE2\x80\x83" "c", ""},  // an inner white space
      {"h\\x", ""},
      {"0x", ""},
      {"0xg.example", "0xg.example"},
      {"example.123", ""},
      {"4294967295", ""},
      {"a-1.example", "a-1.example"},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), ""},
  };
  for (const auto& c : cases) {
    auto got = validate_link_host(c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.host << " -> " << *got;
      EXPECT_EQ(got.error().text(), link_msg::kHost);
    } else {
      ASSERT_TRUE(got) << c.host;
      EXPECT_EQ(*got, c.want) << c.host;
    }
  }
}

// Characters that reorder the text around them are refused in every shown field; their
// neighbours in the code charts are ordinary text.
TEST(ServerLinkFields, DirectionControlsAreRefused) {
  struct Case {
    const char* escaped;  // the character as the link writes it
    bool refused;
  } cases[] = {
      {"%D8%9C", true},     // U+061C arabic letter mark
      {"%E2%80%8E", true},  // U+200E left-to-right mark
      {"%E2%80%8F", true},  // U+200F right-to-left mark
      {"%E2%80%AA", true},  // U+202A left-to-right embedding
      {"%E2%80%AC", true},  // U+202C pop directional formatting
      {"%E2%80%AE", true},  // U+202E right-to-left override
      {"%E2%81%A6", true},  // U+2066 left-to-right isolate
      {"%E2%81%A9", true},  // U+2069 pop directional isolate
      {"%D8%9B", false},     // U+061B arabic semicolon
      {"%E2%80%8D", false},  // U+200D zero width joiner
      {"%E2%80%A9", false},  // U+2029 paragraph separator
      {"%E2%80%AF", false},  // U+202F narrow no-break space
      {"%E2%81%A5", false},  // U+2065, unassigned
      {"%E2%81%AA", false},  // U+206A inhibit symmetric swapping
  };
  for (const char* field : {"name", "user", "group"}) {
    for (const auto& c : cases) {
      std::string values[3] = {"prod", "root", "Work"};
      std::string& value = values[std::string(field) == "name" ? 0 : std::string(field) == "user" ? 1 : 2];
      value = value.substr(0, 2) + c.escaped + value.substr(2);
      std::string link = "kestrelvane://add-server?v=1&name=" + values[0] + "&host=evil.example&user=" + values[1] +
                         "&group=" + values[2];
      auto got = parse_server_link(link);
      if (c.refused) {
        ASSERT_FALSE(got) << link;
        EXPECT_EQ(got.error().text(), link_msg::kField) << link;
      } else {
        EXPECT_TRUE(got) << link << ": " << got.error().text();
      }
    }
  }
}
