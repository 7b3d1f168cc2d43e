/*
 * Pins the address texts by parsing literals with ParseIP and printing them again, then checks
 * what the parser refuses, how ports are joined and which bytes count as control characters.
 */
#include "socks5/address.hpp"

#include <gtest/gtest.h>

namespace torva::socks5 {
namespace {

TEST(SocksAddress, IPv6TextIsRfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of equal runs
      {"2001:DB8:ABCD:0012:0:0:0:0", "2001:db8:abcd:12::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},                  // IPv4-mapped prints as IPv4
      {"::192.0.2.1", "::c000:201"},                      // IPv4-compatible does not
      {"::ffff:0:192.0.2.1", "::ffff:0:c000:201"},
  };
  for (const auto& [in, want] : cases) {
    auto ip = ParseIP(in);
    // A mapped literal must stay IPv6 after parsing; otherwise to_v6 below would throw and the
    // mapped row would not reach FormatIPv6.
    ASSERT_TRUE(ip && ip->is_v6()) << in;
    EXPECT_EQ(FormatIPv6(ip->to_v6().to_bytes()), want) << in;
  }
}

TEST(SocksAddress, ParseIPTakesLiteralsOnly) {
  EXPECT_TRUE(ParseIP("1.2.3.4"));
  EXPECT_TRUE(ParseIP("::1"));
  // A port, brackets or a zone must be removed by the caller first; ParseIP does not strip them.
  for (const char* bad : {"", "example.com", "1.2.3", "01.2.3.4", "[::1]", "fe80::1%eth0",
                          "1.2.3.4:80", "256.0.0.1"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

TEST(SocksAddress, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("1.2.3.4", 80), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("example.com", 8080), "example.com:8080");
}

TEST(SocksAddress, ControlCharacters) {
  EXPECT_FALSE(HasControlChars("example.com"));
  // Every byte of these characters is 0x80 or above.
  EXPECT_FALSE(HasControlChars("例子.测试"));
  EXPECT_FALSE(HasControlChars(""));
  // The explicit length keeps the NUL; built from the bare literal the string would end after "a".
  EXPECT_TRUE(HasControlChars(std::string("a\0b", 3)));
  EXPECT_TRUE(HasControlChars("a\nb"));
  EXPECT_TRUE(HasControlChars("a\x7f"));
}

}  // namespace
}  // namespace torva::socks5
