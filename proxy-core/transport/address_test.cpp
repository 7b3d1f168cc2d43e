/*
 * Checks splitting by a table of good and bad addresses, and joining by three direct calls. Error
 * texts are compared in full, so changing the wording or the quoted address breaks these tests.
 */
#include "transport/address.hpp"

#include <gtest/gtest.h>

namespace torva::transport {
namespace {

// host and port are compared for successes; in failing rows they stay empty and are not looked at.
struct SplitCase {
  std::string in;
  std::string host, port, error;  // error empty: success
};

TEST(SplitHostPort, Table) {
  // An empty host (":80") and an empty port ("host:") are successes, while no colon at all is an
  // error. "[::1]" holds colons but none behind the bracket, so it counts as having no port.
  const SplitCase cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443", ""},
      {"example.com:http", "example.com", "http", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

}  // namespace
}  // namespace torva::transport
