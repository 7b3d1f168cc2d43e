/*
 * Exercises the pools on their own, with hand-written predicates in place of a mapper. Ordered
 * IPv4 results are compared with exact addresses, while random IPv6 results are checked for lying
 * inside the prefix, or are forced to a single outcome by holding all other addresses. The refusal
 * tables compare complete messages, so they also fix the order in which the checks run and how
 * errors are wrapped.
 */
#include "fakedns/pool.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torva::fakedns {
namespace {

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

TEST(Pool, HandsOutInOrderAndWraps) {
  auto p = Pool::NewPool("198.18.0.0/16");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Pool& pool = **p;
  EXPECT_EQ(pool.Size(), 65534u);
  EXPECT_EQ(pool.Next()->to_string(), "198.18.0.1");
  EXPECT_EQ(pool.Next()->to_string(), "198.18.0.2");
  std::optional<asio::ip::address_v4> last;
  // Two addresses are already out, so 65532 more calls end exactly on the last usable one, and the
  // call after that wraps.
  for (int i = 2; i < 65534; ++i) last = pool.Next();
  EXPECT_EQ(last->to_string(), "198.18.255.254");
  EXPECT_EQ(pool.Next()->to_string(), "198.18.0.1");
  // Every call counts, and Available never goes below zero.
  EXPECT_EQ(pool.Allocated(), 65535);
  // The wrapped call made the count 65535, one more than the pool's size, so the difference of -1
  // is clamped.
  EXPECT_EQ(pool.Available(), 0);
  pool.Release(A("198.18.0.1"));
  pool.Release(A("10.0.0.1"));  // outside: no change
  EXPECT_EQ(pool.Allocated(), 65534);
}

TEST(Pool, SkipsAddressesStillHeld) {
  // The first search passes .1 and .2 and takes .3; the second goes on from .4, which is held, and
  // takes .5.
  auto pool = *Pool::NewPool("10.0.0.0/29");  // .1 to .6
  std::set<std::string> held = {"10.0.0.1", "10.0.0.2", "10.0.0.4"};
  auto inUse = [&](const asio::ip::address_v4& a) { return held.count(a.to_string()) > 0; };
  EXPECT_EQ(pool->Next(inUse)->to_string(), "10.0.0.3");
  EXPECT_EQ(pool->Next(inUse)->to_string(), "10.0.0.5");
  EXPECT_EQ(pool->Allocated(), 2);
  held = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  // Starts at .6, wraps and tries all six once before giving up. A failed search must leave the
  // count as it was.
  EXPECT_FALSE(pool->Next(inUse));
  EXPECT_EQ(pool->Allocated(), 2);
}

TEST(Pool, ContainsBothFormsAndTheWholeNetwork) {
  auto pool = *Pool::NewPool("198.18.0.0/16");
  EXPECT_TRUE(pool->Contains(A("198.18.0.0")));
  EXPECT_TRUE(pool->Contains(A("198.18.255.255")));
  EXPECT_TRUE(pool->Contains(A("::ffff:198.18.3.4")));
  EXPECT_FALSE(pool->Contains(A("198.19.0.1")));
  EXPECT_FALSE(pool->Contains(A("fc00::1")));
}

// A text that parses can still be refused, first for its notation and then for its size; a text
// that does not parse gets the wrapped parser message, including the offending input.
TEST(Pool, Refusals) {
  struct Case {
    const char* cidr;
    std::string error;
  };
  const Case cases[] = {
      {"fc00::/64", "只支持IPv4地址池"},
      {"::ffff:198.18.0.0/112", "无效的IPv4掩码"},
      {"not-a-cidr", "解析CIDR失败: invalid CIDR address: not-a-cidr"},
      {"198.18.0.0", "解析CIDR失败: invalid CIDR address: 198.18.0.0"},
      {"198.18.0.0/33", "解析CIDR失败: invalid CIDR address: 198.18.0.0/33"},
      {"10.0.0.0/31", "IPv4地址池太小: 10.0.0.0/31"},
      {"10.0.0.1/32", "IPv4地址池太小: 10.0.0.1/32"},
  };
  for (const auto& c : cases) {
    auto p = Pool::NewPool(c.cidr);
    ASSERT_FALSE(p.ok()) << c.cidr;
    EXPECT_EQ(p.error().message(), c.error);
  }
  auto smallest = Pool::NewPool("10.0.0.0/30");
  ASSERT_TRUE(smallest.ok());
  EXPECT_EQ((*smallest)->Size(), 2u);
}

TEST(PoolV6, AddressesStayInsideThePrefix) {
  // The prefixes cover different paths: exactly 64 drawn bits, 28 bits with a prefix ending inside
  // a byte, a network wider than the drawn half, and the smallest span.
  for (const char* cidr : {"fc00::/64", "fd00:1:2:3:4:5::/100", "2001:db8::/32", "fc00::/126"}) {
    auto p = PoolV6::NewPoolV6(cidr);
    ASSERT_TRUE(p.ok()) << cidr << ": " << p.error().message();
    for (int i = 0; i < 200; ++i) {
      auto ip = (*p)->NextV6();
      ASSERT_TRUE(ip);
      EXPECT_TRUE((*p)->ContainsV6(asio::ip::address(*ip))) << cidr << " " << ip->to_string();
    }
    // The count follows calls, so even the /126 pool with three addresses reaches 200 when no
    // predicate is given.
    EXPECT_EQ((*p)->Allocated(), 200);
  }
}

TEST(PoolV6, SmallPoolFindsTheFreeAddress) {
  auto p = *PoolV6::NewPoolV6("fc00::/126");  // fc00:: to fc00::2
  EXPECT_EQ(p->Size(), 3u);
  std::set<std::string> held = {"fc00::", "fc00::2"};
  for (int i = 0; i < 20; ++i) {
    // Any draw ends at fc00::1: 1 is free at once, 0 steps to 1, and 2 wraps to 0 and then steps
    // to 1.
    auto ip = p->NextV6([&](const asio::ip::address_v6& a) { return held.count(a.to_string()) > 0; });
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), "fc00::1");
  }
}

// The mapped network is written with colons and has a valid prefix, yet it counts as IPv4 and gets
// the same message as dotted text.
TEST(PoolV6, Refusals) {
  struct Case {
    const char* cidr;
    std::string error;
  };
  const Case cases[] = {
      {"198.18.0.0/16", "IPv6地址池需要IPv6 CIDR"},
      {"::ffff:0:0/96", "IPv6地址池需要IPv6 CIDR"},
      {"fc00::", "解析IPv6 CIDR失败: invalid CIDR address: fc00::"},
      {"fc00::/127", "IPv6地址池太小: fc00::/127"},
      {"fc00::1/128", "IPv6地址池太小: fc00::1/128"},
  };
  for (const auto& c : cases) {
    auto p = PoolV6::NewPoolV6(c.cidr);
    ASSERT_FALSE(p.ok()) << c.cidr;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(UnifiedPool, FamiliesAndErrors) {
  auto u = *UnifiedPool::NewUnifiedPool("198.18.0.0/16", "fc00::/64", true);
  EXPECT_TRUE(u->Contains(A("198.18.1.1")));
  EXPECT_TRUE(u->Contains(A("::ffff:198.18.1.1")));
  EXPECT_TRUE(u->Contains(A("fc00::5")));
  EXPECT_FALSE(u->Contains(A("fc01::5")));
  EXPECT_TRUE(u->preferV6());

  // Without an IPv4 pool, IPv4 requests and tests report nothing and do not fall back to IPv6.
  auto v6only = *UnifiedPool::NewUnifiedPool("", "fc00::/64", false);
  EXPECT_FALSE(v6only->NextV4());
  EXPECT_FALSE(v6only->Contains(A("198.18.0.1")));
  EXPECT_TRUE(v6only->NextV6());

  EXPECT_EQ(UnifiedPool::NewUnifiedPool("", "", false).error().message(), "至少需要提供IPv4或IPv6地址池");
  // Each layer adds its own prefix, so the message reads from the outermost step inwards.
  EXPECT_EQ(UnifiedPool::NewUnifiedPool("x", "fc00::/64", false).error().message(),
            "创建IPv4池失败: 解析CIDR失败: invalid CIDR address: x");
  EXPECT_EQ(UnifiedPool::NewUnifiedPool("198.18.0.0/16", "10.0.0.0/8", false).error().message(),
            "创建IPv6池失败: IPv6地址池需要IPv6 CIDR");
}

}  // namespace
}  // namespace torva::fakedns
