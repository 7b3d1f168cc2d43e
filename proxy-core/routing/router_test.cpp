/*
 * Runs the router's coroutines to completion against a fake resolver and a captured log, so a
 * routing case pins both the verdict and the exact log text. The table-driven suites build a
 * router from a mode, an action pair or a settings struct, the rule tests from an ordered list,
 * and hosts then go through RouteSync. Construction logs too, so the capture is cleared before a
 * routing line is compared. The capture is declared before the router in each test because the
 * logger must outlive it. The remaining tests call the system resolver, the network parser, the
 * built-in tables and the text helpers directly.
 */
#include "routing/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "testing/route_support.hpp"
#include "testing/tcp_harness.hpp"

namespace torva::routing {
namespace {

using testing::RouteFakeResolver;
using testing::RouteLogCapture;
using testing::RunCoro;

// Turns the coroutine into a plain call for the tests. The lambda holds r and host by reference,
// so both must stay alive until RunCoro has returned the verdict.
RouteAction RouteSync(const Router& r, const std::string& host) {
  return RunCoro([&]() -> asio::awaitable<RouteAction> { co_return co_await r.Route(host); });
}

// Names the fake resolver knows: one Chinese address, one foreign.
RouteFakeResolver MakeResolver() {
  RouteFakeResolver res;
  res.Set("cn-site.example", {"114.114.114.114", "8.8.8.8"});
  res.Set("us-site.example", {"8.8.8.8"});
  // A lookup that succeeds with no addresses, unlike nowhere.example, which is not registered at
  // all. Both must end in the same "resolution failed" verdict.
  res.Set("empty.example", {});
  return res;
}

struct RouteCase {
  // Passed to Route as written, so it may carry a port that the log line no longer shows.
  std::string host;
  std::string action;
  std::string log;  // the DEBUG line, without "[DEBUG] "
};

struct ModeCase {
  const char* name;
  // May be a text the router does not list, to pin the fallback.
  std::string mode;
  // The one line construction logs, without "[INFO] ".
  std::string startLine;
  std::vector<RouteCase> routes;
};

class BuiltinModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BuiltinModeTest, RoutesAndLogs) {
  const ModeCase& c = GetParam();
  RouteLogCapture log;
  auto res = MakeResolver();
  auto router = NewBuiltinRouterWithMode(c.mode, log.logger(), res.Lookup());
  // Comparing the whole list also catches an additional line, not just a wrong one.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] " + c.startLine});
  for (const auto& rc : c.routes) {
    // Drops the start line on the first pass and the previous host's line afterwards; without it
    // the one-line comparison below would fail.
    log.Clear();
    EXPECT_EQ(RouteSync(*router, rc.host), rc.action) << rc.host;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[DEBUG] " + rc.log}) << rc.host;
  }
}

const std::vector<RouteCase> kForeignDirect = {
    {"www.baidu.com", "direct", "内置路由 [中国域名]: www.baidu.com -> direct"},
    {"google.com", "proxy", "内置路由 [国外域名]: google.com -> proxy"},
    {"114.1.2.3", "direct", "内置路由 [中国IP]: 114.1.2.3 -> direct"},
    {"192.0.2.1", "proxy", "内置路由 [国外IP]: 192.0.2.1 -> proxy"},
    {"localhost", "proxy", "内置路由 [无效地址]: localhost -> proxy"},
    {"cn-site.example", "direct", "内置路由 [域名->中国IP]: cn-site.example(114.114.114.114) -> direct"},
    {"us-site.example", "proxy", "内置路由 [域名->国外IP]: us-site.example(8.8.8.8) -> proxy"},
    {"nowhere.example", "proxy", "内置路由 [域名解析失败]: nowhere.example -> proxy"},
    {"empty.example", "proxy", "内置路由 [域名解析失败]: empty.example -> proxy"},
    {"2001:db8::1", "proxy", "内置路由 [国外IP]: 2001:db8::1 -> proxy"},
    {"::ffff:114.1.2.3", "direct", "内置路由 [中国IP]: ::ffff:114.1.2.3 -> direct"},
    // A port suffix is dropped; capitals and a trailing dot miss the sets.
    {"www.baidu.com:443", "direct", "内置路由 [中国域名]: www.baidu.com -> direct"},
    {"WWW.BAIDU.COM", "proxy", "内置路由 [域名解析失败]: WWW.BAIDU.COM -> proxy"},
    {"baidu.com.", "proxy", "内置路由 [域名解析失败]: baidu.com. -> proxy"},
};

// "Foreign_Direct" is not a listed mode because case matters; it falls back to foreign_direct with
// its own start line, so it shares that mode's table. In the mode routers an undecided host gets
// the foreign action: "intranet" is proxied under foreign_direct but goes direct under
// china_proxy.
INSTANTIATE_TEST_SUITE_P(
    Modes, BuiltinModeTest,
    ::testing::Values(
        ModeCase{"ForeignDirect", "foreign_direct",
                 "内置路由模式已启用: foreign_direct - 中国网站直连，国外网站代理", kForeignDirect},
        ModeCase{"Unlisted", "Foreign_Direct",
                 "内置路由模式已启用: foreign_direct - 默认模式: 中国直连，国外代理", kForeignDirect},
        ModeCase{"ChinaProxy",
                 "china_proxy",
                 "内置路由模式已启用: china_proxy - 中国网站代理，国外网站直连",
                 {
                     {"news.qq.com", "proxy", "内置路由 [中国域名]: news.qq.com -> proxy"},
                     {"github.com", "direct", "内置路由 [国外域名]: github.com -> direct"},
                     {"1.2.3.4", "proxy", "内置路由 [中国IP]: 1.2.3.4 -> proxy"},
                     {"8.8.8.8", "direct", "内置路由 [国外IP]: 8.8.8.8 -> direct"},
                     {"nowhere.example", "direct", "内置路由 [域名解析失败]: nowhere.example -> direct"},
                     {"intranet", "direct", "内置路由 [无效地址]: intranet -> direct"},
                 }},
        ModeCase{"AllProxy",
                 "all_proxy",
                 "内置路由模式已启用: all_proxy - 全部流量代理",
                 {
                     {"www.baidu.com", "proxy", "全部代理模式: www.baidu.com -> proxy"},
                     {"114.1.2.3", "proxy", "全部代理模式: 114.1.2.3 -> proxy"},
                     {"cn-site.example", "proxy", "全部代理模式: cn-site.example -> proxy"},
                 }}),
    [](const auto& info) { return info.param.name; });

// The three names stand for a resolvable host, a failing one and one without a dot. A count of
// zero shows that all_proxy decides before any name is handed to the resolver.
TEST(BuiltinRouter, AllProxyNeverLooksUp) {
  RouteLogCapture log;
  auto res = MakeResolver();
  auto router = NewBuiltinRouterWithMode("all_proxy", log.logger(), res.Lookup());
  for (auto* host : {"cn-site.example", "nowhere.example", "intranet"}) RouteSync(*router, host);
  EXPECT_EQ(res.Calls(), 0);
}

TEST(BuiltinRouter, NoCacheEveryDecisionLooksUp) {
  RouteLogCapture log;
  auto res = MakeResolver();
  auto router = NewBuiltinRouterWithMode("foreign_direct", log.logger(), res.Lookup());
  RouteSync(*router, "cn-site.example");
  RouteSync(*router, "cn-site.example");
  RouteSync(*router, "www.baidu.com");  // in the set: no lookup
  // Two lookups for the repeated name plus none for the listed one; a cache would make this 1.
  EXPECT_EQ(res.Calls(), 2);
}

// Both actions differ from the defaults direct and proxy, so a router that ignored its arguments
// would fail. The foreign action is "direct" here, yet undecided hosts still get "proxy", unlike
// under china_proxy, where they follow the foreign action.
TEST(BuiltinRouter, ActionPairRouter) {
  RouteLogCapture log;
  auto res = MakeResolver();
  auto router = NewBuiltinRouter("block", "direct", log.logger(), res.Lookup());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] 内置路由器已启用 - 中国: block, 国外: direct"});
  // An empty mode is what tells an action-pair router from a mode router.
  EXPECT_TRUE(router->builtinModeType().empty());
  const std::vector<RouteCase> cases = {
      {"www.taobao.com", "block", "内置路由 [中国域名]: www.taobao.com -> block"},
      {"www.youtube.com", "direct", "内置路由 [国外域名]: www.youtube.com -> direct"},
      {"cn-site.example", "block", "内置路由 [域名->中国IP]: cn-site.example(114.114.114.114) -> block"},
      // Undecided destinations go through the tunnel for an action pair.
      {"nowhere.example", "proxy", "内置路由 [域名解析失败]: nowhere.example -> proxy"},
      {"intranet", "proxy", "内置路由 [无效地址]: intranet -> proxy"},
  };
  for (const auto& rc : cases) {
    log.Clear();
    EXPECT_EQ(RouteSync(*router, rc.host), rc.action) << rc.host;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[DEBUG] " + rc.log}) << rc.host;
  }
}

struct ChoiceCase {
  const char* name;
  config::RoutingConfig cfg;
  // False when the settings must yield a null router.
  bool built;
  std::vector<std::string> lines;
  // An empty chinese turns off the check of both actions, for rule routers and for the null case.
  std::string chinese, foreign;
};

class RouterChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RouterChoiceTest, BuildsTheConfiguredRouter) {
  const ChoiceCase& c = GetParam();
  RouteLogCapture log;
  auto router = NewRouterFromConfig(c.cfg, log.logger(), MakeResolver().Lookup());
  EXPECT_EQ(router != nullptr, c.built);
  EXPECT_EQ(log.Lines(), c.lines);
  // The null test comes first because one case expects no router to ask.
  if (router && !c.chinese.empty()) {
    EXPECT_EQ(router->chineseAction(), c.chinese);
    EXPECT_EQ(router->foreignAction(), c.foreign);
  }
}

config::RoutingConfig Routing(bool builtin, std::string mode, std::string chinese,
                              std::string foreign, std::vector<RouteRule> rules = {}) {
  config::RoutingConfig c;
  c.BuiltinMode = builtin;
  c.RoutingMode = std::move(mode);
  c.ChineseAction = std::move(chinese);
  c.ForeignAction = std::move(foreign);
  c.Rules = std::move(rules);
  return c;
}

// Each case pins one precedence. A mode beats the pair: china_proxy yields proxy/direct although
// block/block is configured. Invalid actions fall back one by one, "PROXY" to direct for Chinese
// and "" to proxy for foreign destinations. With the built-in switch off the mode is ignored, and
// a rule with a bad network is warned about but still counted, hence 2. Without rules there is no
// router, only a log line.
INSTANTIATE_TEST_SUITE_P(
    Choices, RouterChoiceTest,
    ::testing::Values(
        ChoiceCase{"Mode", Routing(true, "china_proxy", "block", "block"), true,
                   {"[INFO] 内置路由模式已启用: china_proxy - 中国网站代理，国外网站直连"}, "proxy", "direct"},
        ChoiceCase{"PairInvalidBecomesDefault", Routing(true, "", "PROXY", ""), true,
                   {"[INFO] 内置路由器已启用 - 中国: direct, 国外: proxy"}, "direct", "proxy"},
        ChoiceCase{"PairAsConfigured", Routing(true, "", "block", "direct"), true,
                   {"[INFO] 内置路由器已启用 - 中国: block, 国外: direct"}, "block", "direct"},
        ChoiceCase{"Rules",
                   Routing(false, "all_proxy", "", "",
                           {{"domain", "a.example", "direct"}, {"ip", "bad", "block"}}),
                   true,
                   {"[WARN] 无效的IP网络格式: bad", "[INFO] 路由器已初始化，规则数: 2"}, "", ""},
        ChoiceCase{"Nothing", Routing(false, "china_proxy", "direct", "direct"), false,
                   {"[INFO] 未配置路由规则，将使用默认代理模式"}, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(RuleRouter, FirstMatchWinsAcrossTypes) {
  RouteLogCapture log;
  auto res = MakeResolver();
  const std::vector<RouteRule> rules = {
      {"ip", "10.0.0.0/8", "direct"},
      {"ip", "10.1.2.3", "block"},  // no prefix length: never matches
      {"ip", "2001:db8::/32", "block"},
      {"domain", "exact.example", "block"},
      {"domain", "exact.example", "direct"},  // shadowed by the rule above
      {"domain", "*.google.com", "direct"},
      {"IP", "0.0.0.0/0", "block"},      // type in capitals: never matches
      {"country", "0.0.0.0/0", "block"}, // unknown type: never matches
      {"domain", "*.tunnel.example", "tunnel-please"},
      {"geoip", "cn", "direct"},
  };
  auto router = NewRouter(rules, log.logger(), res.Lookup());
  // The bad network costs one warning at construction and leaves the other rules working.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARN] 无效的IP网络格式: 10.1.2.3"});

  const std::vector<RouteCase> cases = {
      {"10.1.2.3", "direct", "路由匹配: 10.1.2.3 -> direct (规则: 10.0.0.0/8)"},
      {"10.9.9.9:80", "direct", "路由匹配: 10.9.9.9 -> direct (规则: 10.0.0.0/8)"},
      {"2001:db8::5", "block", "路由匹配: 2001:db8::5 -> block (规则: 2001:db8::/32)"},
      {"exact.example", "block", "路由匹配: exact.example -> block (规则: exact.example)"},
      {"google.com", "direct", "路由匹配: google.com -> direct (规则: *.google.com)"},
      {"mail.google.com", "direct", "路由匹配: mail.google.com -> direct (规则: *.google.com)"},
      // No label boundary: any name ending in the same bytes matches.
      {"notgoogle.com", "direct", "路由匹配: notgoogle.com -> direct (规则: *.google.com)"},
      // An unlisted action is handed back as configured.
      {"a.tunnel.example", "tunnel-please",
       "路由匹配: a.tunnel.example -> tunnel-please (规则: *.tunnel.example)"},
      {"www.baidu.com", "direct", "路由匹配: www.baidu.com -> direct (规则: cn)"},
      {"114.1.1.1", "direct", "路由匹配: 114.1.1.1 -> direct (规则: cn)"},
      {"192.0.2.1", "proxy", "路由默认: 192.0.2.1 -> proxy"},
  };
  for (const auto& rc : cases) {
    log.Clear();
    EXPECT_EQ(RouteSync(*router, rc.host), rc.action) << rc.host;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[DEBUG] " + rc.log}) << rc.host;
  }

  // Matching is case-sensitive; the geoip rule then looks the name up.
  log.Clear();
  // Two lines are expected because the name misses "*.google.com" and reaches the geoip rule,
  // whose failed lookup is logged before the default verdict.
  EXPECT_EQ(RouteSync(*router, "Mail.Google.COM"), "proxy");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[DEBUG] 无法解析域名: Mail.Google.COM",
                                                   "[DEBUG] 路由默认: Mail.Google.COM -> proxy"}));
  log.Clear();
  EXPECT_EQ(RouteSync(*router, "cn-site.example"), "direct");
  // A lookup that succeeds logs the address it judged by, ahead of the match line.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[DEBUG] 域名 cn-site.example 解析为IP: 114.114.114.114",
                                      "[DEBUG] 路由匹配: cn-site.example -> direct (规则: cn)"}));
}

TEST(RuleRouter, GeoIPNotChinaAndUnknownMatch) {
  RouteLogCapture log;
  auto res = MakeResolver();
  auto router = NewRouter({{"geoip", "!cn", "block"}, {"geoip", "xx", "direct"}}, log.logger(),
                          res.Lookup());
  EXPECT_EQ(RouteSync(*router, "www.google.com"), "block");
  EXPECT_EQ(RouteSync(*router, "8.8.8.8"), "block");
  EXPECT_EQ(RouteSync(*router, "us-site.example"), "block");
  EXPECT_EQ(res.Calls(), 1);
  // "!cn" refuses Chinese destinations; "xx" still looks the name up and
  // never matches.
  EXPECT_EQ(RouteSync(*router, "114.1.1.1"), "proxy");
  EXPECT_EQ(RouteSync(*router, "cn-site.example"), "proxy");
  EXPECT_EQ(res.Calls(), 3);
  log.Clear();
  EXPECT_EQ(RouteSync(*router, "www.baidu.com"), "proxy");
  // "!cn" refuses the name from the Chinese set without a lookup, so the single failure line comes
  // from the "xx" rule.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[DEBUG] 无法解析域名: www.baidu.com",
                                                   "[DEBUG] 路由默认: www.baidu.com -> proxy"}));
}

TEST(RuleRouter, SlowLookupDoesNotHoldOthersBack) {
  // One thread: a decision waiting on its lookup must let another finish.
  RouteLogCapture log;
  auto slow = [](std::string) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    // Waiting on a timer suspends the coroutine and leaves the thread free, as a HostLookup must;
    // a sleep here would stall the other decision too.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::vector<asio::ip::address>{asio::ip::make_address("114.1.1.1")};
  };
  auto router = NewRouter({{"geoip", "cn", "direct"}}, log.logger(), slow);
  std::vector<std::string> order;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Runs detached on the same executor and uses router and order by reference, so both must
    // outlive it.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await router->Route("slow.example");
      order.push_back("slow");
    }, asio::detached);
    co_await router->Route("8.8.8.8");
    order.push_back("fast");
    // Waits twice the lookup's 200 ms so that the detached decision can finish; without it "slow"
    // might not be recorded before the comparison.
    asio::steady_timer t(ex, std::chrono::milliseconds(400));
    co_await t.async_wait(asio::use_awaitable);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(SystemLookup, ResolvesLocalhostAsynchronously) {
  auto r = RunCoro([]() { return SystemLookup("localhost"); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const auto& ip : *r) EXPECT_TRUE(ip.is_loopback()) << ip.to_string();
  // The hex escape ends at "n", which is no hex digit, so the text is 3 + 1 + 4 = 8 bytes with a
  // control byte inside. The failure must arrive as an error result.
  auto bad = RunCoro([]() { return SystemLookup(std::string("bad\x01name", 8)); });
  EXPECT_FALSE(bad.ok());
}

TEST(IPNetwork, ParseAndContains) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool contains;
  };
  const Case cases[] = {
      {"1.2.3.4/24", "1.2.3.200", true},     {"1.2.3.4/24", "1.2.4.1", false},
      {"0.0.0.0/0", "::ffff:9.9.9.9", true}, {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "1.2.3.4", false},            {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.1.1.1", true}, {"10.0.0.0/31", "10.0.0.1", true},
      {"fe80::/10", "febf::1", true},        {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    auto n = IPNetwork::Parse(c.cidr);
    // Stops the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(n) << c.cidr;
    EXPECT_EQ(n->Contains(asio::ip::make_address(c.ip)), c.contains) << c.cidr << " " << c.ip;
  }
  // Covers a missing, empty, negative or too large length (over 32 for IPv4, over 128 for IPv6), a
  // leading zero, a zone and a second slash.
  for (const char* bad : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/", "x/8", "1.2.3.4/-1", "::1/129",
                          "01.2.3.4/8", "fe80::1%eth0/64", "1.2.3.4/8/8", ""}) {
    EXPECT_FALSE(IPNetwork::Parse(bad)) << bad;
  }
}

TEST(BuiltinData, TablesHaveTheirShape) {
  EXPECT_EQ(BuiltinChineseDomains().size(), 53u);
  EXPECT_EQ(BuiltinForeignDomains().size(), 55u);
  // Shared by both lists, so a name that is in the Chinese and the foreign table fails as well as
  // one repeated within a table.
  std::set<std::string> all;
  for (const auto* list : {&BuiltinChineseDomains(), &BuiltinForeignDomains()}) {
    for (const auto& d : *list) {
      EXPECT_EQ(getRootDomain(d), d) << "only two-label names can match: " << d;
      EXPECT_TRUE(all.insert(d).second) << "listed twice: " << d;
    }
  }
  RouteLogCapture log;
  // Takes the default system lookup, which stays unused because only isChineseIP is called.
  auto router = NewBuiltinRouterWithMode("foreign_direct", log.logger());
  // First octets that have a Chinese network: 21 listed here, 16 from 110 to 125 and 6 from 218 to
  // 223, 43 in all. A change to the CIDR table must be mirrored here.
  std::set<int> chinese = {1, 14, 27, 36, 39, 42, 49, 58, 59, 60, 61, 101, 103, 106,
                           180, 182, 183, 202, 203, 210, 211};
  for (int o = 110; o <= 125; ++o) chinese.insert(o);
  for (int o = 218; o <= 223; ++o) chinese.insert(o);
  ASSERT_EQ(chinese.size(), 43u);
  EXPECT_EQ(BuiltinChineseCIDRs().size(), 43u);
  // Probes one address in every first octet, so a missing network shows up as well as one too
  // many.
  for (int o = 0; o < 256; ++o) {
    auto ip = asio::ip::make_address(fmt::format("{}.200.3.4", o));
    EXPECT_EQ(router->isChineseIP(ip), chinese.count(o) > 0) << o;
  }
}

TEST(HostText, ReduceRootAndDomain) {
  EXPECT_EQ(ReduceHost("example.com:443"), "example.com");
  EXPECT_EQ(ReduceHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(ReduceHost("[2001:db8::1]:443"), "[2001");
  EXPECT_EQ(getRootDomain("a.b.example.com"), "example.com");
  EXPECT_EQ(getRootDomain("intranet"), "intranet");
  EXPECT_EQ(getRootDomain("baidu.com."), "com.");
  EXPECT_TRUE(isDomain("a.b"));
  EXPECT_FALSE(isDomain("1.2.3.4"));
  EXPECT_FALSE(isDomain("intranet"));
}

}  // namespace
}  // namespace torva::routing
