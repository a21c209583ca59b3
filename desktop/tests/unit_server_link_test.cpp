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
