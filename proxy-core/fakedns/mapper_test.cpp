/*
 * Checks how the two mappers pair names with fake addresses, evict entries and give addresses
 * back, drawing on real pools rather than stubs. Several tests fill a tiny mapper until it has to
 * drop an entry, then look it up to see what is gone. Lookups are part of the setup as well as the
 * check, because they change which entry is dropped next, so the order of calls inside a test
 * matters. The pool's allocation count and the shared counters show whether a dropped address
 * really went back.
 */
#include "fakedns/mapper.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torva::fakedns {
namespace {

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

// Googletest builds a new fixture for each test, so counters start at zero and the pool's cursor
// at 198.18.0.1. Two mappers made in one test share both.
struct MapperFixture : ::testing::Test {
  std::shared_ptr<Statistics> stats = std::make_shared<Statistics>();
  std::shared_ptr<Pool> pool = *Pool::NewPool("198.18.0.0/16");
};

TEST_F(MapperFixture, EvictsTheLeastRecentlyUsed) {
  Mapper m(2, pool, stats);
  auto a = m.Store("a");
  m.Store("b");
  m.Store("c");
  EXPECT_FALSE(m.GetIP("a"));
  EXPECT_FALSE(m.GetDomain(asio::ip::address(*a)));
  EXPECT_TRUE(m.GetIP("b"));
  EXPECT_TRUE(m.GetIP("c"));
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(stats->MappingEvicted.load(), 1u);
  EXPECT_EQ(stats->IPRecycled.load(), 1u);
  // Three taken, one returned.
  EXPECT_EQ(pool->Allocated(), 2);
}

TEST_F(MapperFixture, LookupMovesToTheFront) {
  Mapper m(2, pool, stats);
  m.Store("a");
  auto b = m.Store("b");
  // Refreshing a leaves b as the oldest entry, so storing c drops b instead of a.
  EXPECT_TRUE(m.GetIP("a"));
  m.Store("c");
  EXPECT_TRUE(m.GetIP("a"));
  EXPECT_FALSE(m.GetIP("b"));
  EXPECT_FALSE(m.GetDomain(asio::ip::address(*b)));

  // A reverse lookup refreshes as well.
  Mapper r(2, pool, stats);
  auto x = r.Store("x");
  r.Store("y");
  EXPECT_EQ(r.GetDomain(asio::ip::address(*x)), "x");
  r.Store("z");
  EXPECT_TRUE(r.GetIP("x"));
  EXPECT_FALSE(r.GetIP("y"));
}

TEST_F(MapperFixture, StoreTwiceKeepsTheAddress) {
  Mapper m(10, pool, stats);
  auto first = m.Store("example.com");
  auto again = m.Store("example.com");
  EXPECT_EQ(first, again);
  EXPECT_EQ(pool->Allocated(), 1);
  EXPECT_EQ(first->to_string(), "198.18.0.1");
  EXPECT_EQ(m.GetDomain(A("198.18.0.1")), "example.com");
  // The IPv4-mapped IPv6 form has to find the same entry as the plain IPv4 form.
  EXPECT_EQ(m.GetDomain(A("::ffff:198.18.0.1")), "example.com");
  EXPECT_FALSE(m.GetDomain(A("198.18.0.2")));
  EXPECT_FALSE(m.StoreV6("example.com"));
}

TEST_F(MapperFixture, WrappedCursorNeverHandsOutAHeldAddress) {
  // Two addresses: a is kept in use while the cursor comes round to it.
  auto small = *Pool::NewPool("10.0.0.0/30");
  Mapper m(100, small, stats);
  EXPECT_EQ(m.MaxSize(), 2u);  // capped at the pool's size
  auto a = m.Store("a");
  auto b = m.Store("b");
  // Leaves b as the older entry. The cursor has passed .2, so storing c wraps to .1, finds it held
  // by a, and moves on to .2, which evicting b has freed.
  EXPECT_TRUE(m.GetIP("a"));
  auto c = m.Store("c");  // evicts b; the cursor's next address is a's
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *b);
  EXPECT_EQ(m.GetDomain(asio::ip::address(*a)), "a");
  EXPECT_EQ(m.GetDomain(asio::ip::address(*c)), "c");
}

TEST_F(MapperFixture, DefaultCapacityAndDelete) {
  Mapper m(0, pool, stats);
  // The pool has 65534 addresses, so the default applies uncapped.
  EXPECT_EQ(m.MaxSize(), 10000u);
  m.Store("a");
  auto b = m.Store("b");
  EXPECT_TRUE(m.Delete("b"));
  EXPECT_FALSE(m.Delete("b"));
  EXPECT_FALSE(m.GetDomain(asio::ip::address(*b)));
  EXPECT_EQ(m.Size(), 1u);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(pool->Allocated(), 0);
}

TEST_F(MapperFixture, V6BothFamiliesAreTwoEntries) {
  auto u = *UnifiedPool::NewUnifiedPool("198.18.0.0/16", "fc00::/64", false);
  MapperV6 m(2, u, stats);
  auto v4 = m.Store("a");
  auto v6 = m.StoreV6("a");
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.GetDomain(asio::ip::address(*v6)), "a");
  EXPECT_EQ(m.GetDomain(asio::ip::address(*v4)), "a");
  EXPECT_EQ(m.GetIPv6("a"), v6);
  // A third entry evicts the least recently used one: a's IPv6 entry.
  EXPECT_TRUE(m.GetIP("a"));
  // The capacity of 2 counts entries, not names, so a alone had filled the mapper.
  m.Store("b");
  EXPECT_FALSE(m.GetIPv6("a"));
  EXPECT_TRUE(m.GetIP("a"));
  EXPECT_EQ(stats->MappingEvicted.load(), 1u);
  EXPECT_EQ(u->poolV6()->Allocated(), 0);
}

TEST_F(MapperFixture, V6SmallPoolKeepsNamesApart) {
  auto u = *UnifiedPool::NewUnifiedPool("10.0.0.0/24", "fc00::/126", false);
  MapperV6 m(100, u, stats);
  EXPECT_EQ(m.MaxSize(), 3u);
  std::set<std::string> seen;
  for (const char* d : {"a", "b", "c"}) seen.insert(m.StoreV6(d)->to_string());
  EXPECT_EQ(seen.size(), 3u);
  // With all three addresses held, each new name can only get the one its own eviction frees.
  for (int i = 0; i < 20; ++i) {
    auto ip = m.StoreV6("n" + std::to_string(i));
    ASSERT_TRUE(ip);
    EXPECT_EQ(m.GetDomain(asio::ip::address(*ip)), "n" + std::to_string(i));
  }
  EXPECT_EQ(m.Size(), 3u);
}

TEST_F(MapperFixture, V6WithoutIPv4PoolStoresNothing) {
  auto u = *UnifiedPool::NewUnifiedPool("", "fc00::/64", false);
  MapperV6 m(10, u, stats);
  EXPECT_FALSE(m.Store("a"));
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_TRUE(m.StoreV6("a"));
}

}  // namespace
}  // namespace torva::fakedns
