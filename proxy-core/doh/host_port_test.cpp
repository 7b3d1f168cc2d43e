/*
 * Table tests for splitting, joining and sorting addresses. Each SplitCase or SortCase holds an
 * input and the result expected from one call, and the cases centre on texts that nearly look like
 * addresses.
 */
#include "doh/host_port.hpp"

#include <gtest/gtest.h>

namespace torva::doh {
namespace {

// For an address that cannot be split, host repeats the whole input and port is empty.
struct SplitCase {
  std::string address;
  std::string host, port;
  bool is_ip;
};

class ParseHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ParseHostPortTest, Splits) {
  const auto& c = GetParam();
  HostPort hp = ParseHostPort(c.address);
  EXPECT_EQ(hp.host, c.host);
  EXPECT_EQ(hp.port, c.port);
  EXPECT_EQ(hp.is_ip, c.is_ip);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseHostPortTest,
    ::testing::Values(SplitCase{"203.0.113.5:443", "203.0.113.5", "443", true},
                      SplitCase{"[2001:db8::1]:443", "2001:db8::1", "443", true},
                      SplitCase{"example.com:443", "example.com", "443", false},
                      SplitCase{"example.com", "example.com", "", false},
                      SplitCase{"203.0.113.5", "203.0.113.5", "", true},
                      SplitCase{"2001:db8::1", "2001:db8::1", "", true},
                      SplitCase{"[2001:db8::1]", "2001:db8::1", "", true},
                      SplitCase{"::ffff:203.0.113.5", "::ffff:203.0.113.5", "", true},
                      SplitCase{"example.com:", "example.com", "", false},
                      SplitCase{"[example.com]:443", "example.com", "443", false},
                      SplitCase{"[example.com]", "[example.com]", "", false},
                      SplitCase{"a:b:c", "a:b:c", "", false},
                      SplitCase{"[2001:db8::1]x:443", "[2001:db8::1]x:443", "", false},
                      SplitCase{"fe80::1%eth0", "fe80::1%eth0", "", false},
                      SplitCase{"01.2.3.4:80", "01.2.3.4", "80", false},
                      SplitCase{"", "", "", false}));

TEST(JoinHostPortTest, BracketsIPv6Only) {
  EXPECT_EQ(JoinHostPort("203.0.113.5", "443"), "203.0.113.5:443");
  EXPECT_EQ(JoinHostPort("2001:db8::5", "443"), "[2001:db8::5]:443");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct SortCase {
  std::string name;
  std::vector<std::string> in, out;
};

class SortIPsTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortIPsTest, PutsIPv4First) { EXPECT_EQ(sortIPs(GetParam().in), GetParam().out); }

// "not-an-ip" survives alone but is dropped from a list of two, because sortIPs filters only from
// two entries up. In MappedCountsAsIPv4 both spellings of a mapped address move ahead of "::1" and
// keep their own order.
INSTANTIATE_TEST_SUITE_P(
    Lists, SortIPsTest,
    ::testing::Values(SortCase{"Empty", {}, {}},
                      SortCase{"OneNonLiteralUnchanged", {"not-an-ip"}, {"not-an-ip"}},
                      SortCase{"NonLiteralDropped", {"2001:db8::1", "not-an-ip"}, {"2001:db8::1"}},
                      SortCase{"StableWithinFamilies",
                               {"2001:db8::1", "203.0.113.5", "2001:db8::2", "203.0.113.6"},
                               {"203.0.113.5", "203.0.113.6", "2001:db8::1", "2001:db8::2"}},
                      SortCase{"MappedCountsAsIPv4",
                               {"::1", "::ffff:198.51.100.1", "::ffff:c633:6402"},
                               {"::ffff:198.51.100.1", "::ffff:c633:6402", "::1"}},
                      SortCase{"BracketsAndZonesAreNoLiterals",
                               {"[2001:db8::1]", "fe80::1%eth0", "203.0.113.5"},
                               {"203.0.113.5"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torva::doh
