// Routing verdicts for SOCKS5 CONNECT destinations: "proxy" (through the
// tunnel), "direct" or "block". Either built-in China/foreign routing (root
// domain sets, the system resolver, Chinese IPv4 networks) or an ordered
// list of rules where the first match wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"

namespace torva::routing {

namespace asio = boost::asio;

// A verdict text. The router hands back a rule's action as configured; the
// SOCKS5 handler treats everything but "direct" and "block" as "proxy".
using RouteAction = std::string;
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kBlock = "block";
// Exactly "proxy", "direct" or "block" (case matters).
bool IsValid(std::string_view action);

using RouteType = std::string;    // "ip", "domain" or "geoip"
using BuiltinMode = std::string;  // "all_proxy", "china_proxy" or "foreign_direct"
using RouteRule = config::RoutingRule;

// All addresses of a name from the system resolver; an error or an empty
// list when it has none. Runs on the caller's executor and must not block it.
using HostLookup =
    std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(std::string host)>;
// The system resolver, on the process's lookup pool.
asio::awaitable<Result<std::vector<asio::ip::address>>> SystemLookup(std::string host);

// An IP network in CIDR form. An IPv4 network also holds the IPv4-mapped
// forms of its addresses; an IPv6 network never holds an IPv4 address.
class IPNetwork {
 public:
  // "a.b.c.d/n" or "x::y/n"; the host bits may be set. None on bad text.
  static std::optional<IPNetwork> Parse(std::string_view cidr);
  bool Contains(const asio::ip::address& ip) const;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> net_{};  // masked; the first 4 bytes for IPv4
  int prefix_ = 0;
};

// A literal IPv4 or IPv6 address without brackets or zone; none otherwise.
std::optional<asio::ip::address> ParseIP(std::string_view text);
// Drops a ":port" suffix from a text that is not an IP address as a whole.
std::string ReduceHost(std::string_view host);
// Not an IP address and holds a dot.
bool isDomain(std::string_view host);
// The last two dot-separated labels; a text without a dot as it is.
std::string getRootDomain(std::string_view host);

class Router {
 public:
  // Route may be called from any number of connections at once: the router
  // is immutable after construction.
  asio::awaitable<RouteAction> Route(std::string host) const;

  bool builtinMode() const { return builtinMode_; }
  const BuiltinMode& builtinModeType() const { return builtinModeType_; }
  const RouteAction& chineseAction() const { return chineseAction_; }
  const RouteAction& foreignAction() const { return foreignAction_; }
  bool isChineseIP(const asio::ip::address& ip) const;

 private:
  friend std::shared_ptr<Router> NewBuiltinRouterWithMode(const std::string&, const logger::Logger&,
                                                          HostLookup);
  friend std::shared_ptr<Router> NewBuiltinRouter(const RouteAction&, const RouteAction&,
                                                  const logger::Logger&, HostLookup);
  friend std::shared_ptr<Router> NewRouter(const std::vector<RouteRule>&, const logger::Logger&,
                                           HostLookup);

  Router(const logger::Logger& logger, HostLookup lookup);

  void compileIPNetworks();
  void initChineseIPNetworks();
  asio::awaitable<RouteAction> routeBuiltin(const std::string& host) const;
  asio::awaitable<bool> matchRule(const RouteRule& rule, const std::string& host) const;
  bool matchDomain(const std::string& match, const std::string& host) const;
  bool matchIP(const std::string& match, const std::string& host) const;
  asio::awaitable<bool> matchGeoIP(const std::string& match, const std::string& host) const;
  // The first address of the name; none after a failure or an empty answer.
  asio::awaitable<std::optional<asio::ip::address>> lookupFirst(const std::string& host) const;
  const RouteAction& getActionForChinese() const { return chineseAction_; }
  const RouteAction& getActionForForeign() const { return foreignAction_; }
  RouteAction getActionForUnknown() const;

  config::RoutingConfig config_;
  const logger::Logger* logger_;
  HostLookup lookup_;
  std::map<std::string, IPNetwork> ipNetworks_;
  std::map<std::string, IPNetwork> chineseIPNetworks_;
  bool builtinMode_ = false;
  BuiltinMode builtinModeType_;
  RouteAction chineseAction_;
  RouteAction foreignAction_;
};

// The logger must outlive the router. Without a lookup the system resolver
// is used.
std::shared_ptr<Router> NewBuiltinRouterWithMode(const std::string& mode, const logger::Logger& logger,
                                                 HostLookup lookup = {});
std::shared_ptr<Router> NewBuiltinRouter(const RouteAction& chineseAction,
                                         const RouteAction& foreignAction,
                                         const logger::Logger& logger, HostLookup lookup = {});
std::shared_ptr<Router> NewRouter(const std::vector<RouteRule>& rules, const logger::Logger& logger,
                                  HostLookup lookup = {});

// The router the client builds at start from its "routing" settings, with
// the start-up log lines; null when every destination goes through the
// tunnel.
std::shared_ptr<Router> NewRouterFromConfig(const config::RoutingConfig& cfg,
                                            const logger::Logger& logger, HostLookup lookup = {});

// The built-in data, read-only.
const std::vector<std::string>& BuiltinChineseDomains();
const std::vector<std::string>& BuiltinForeignDomains();
const std::vector<std::string>& BuiltinChineseCIDRs();

}  // namespace torva::routing
