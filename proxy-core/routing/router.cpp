#include "routing/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "lookup/lookup.hpp"

namespace torva::routing {

namespace {

const std::unordered_set<std::string>& ChineseDomainSet() {
  static const std::unordered_set<std::string> set(BuiltinChineseDomains().begin(),
                                                   BuiltinChineseDomains().end());
  return set;
}

const std::unordered_set<std::string>& ForeignDomainSet() {
  static const std::unordered_set<std::string> set(BuiltinForeignDomains().begin(),
                                                   BuiltinForeignDomains().end());
  return set;
}

std::optional<asio::ip::address_v4> To4(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return std::nullopt;
}

// True when the first `prefix` bits of a and b agree.
bool PrefixEqual(const std::uint8_t* a, const std::uint8_t* b, int prefix) {
  // Whole bytes are compared first, then the leftover bits under a mask. For a /12, full is 1 and
  // rest is 4, so the second byte is compared under 0xf0.
  int full = prefix / 8;
  if (!std::equal(a, a + full, b)) return false;
  int rest = prefix % 8;
  // This return also keeps a[full] in bounds: for a /32 on a 4-byte address, full is 4, one past
  // the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// The address as text, an IPv4-mapped one in dotted form.
std::string IPText(const asio::ip::address& ip) {
  if (auto v4 = To4(ip)) return v4->to_string();
  return ip.to_string();
}

}  // namespace

bool IsValid(std::string_view action) {
  return action == kProxy || action == kDirect || action == kBlock;
}

std::optional<asio::ip::address> ParseIP(std::string_view text) {
  // Scoped IPv6 text such as fe80::1%eth0 is refused here, before Asio could accept it with its
  // zone.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

// Drops a port, so "example.com:443" becomes "example.com". The ParseIP test keeps a bare IPv6
// address such as "::1" whole, since its colons don't mark a port.
std::string ReduceHost(std::string_view host) {
  const auto colon = host.find(':');
  if (colon == std::string_view::npos || ParseIP(host)) return std::string(host);
  return std::string(host.substr(0, colon));
}

// A name without a dot, such as "localhost", doesn't count as a domain, so callers need a separate
// path for it.
bool isDomain(std::string_view host) {
  return !ParseIP(host) && host.find('.') != std::string_view::npos;
}

std::string getRootDomain(std::string_view host) {
  const auto last = host.rfind('.');
  if (last == std::string_view::npos) return std::string(host);
  // With the only dot at index 0, last - 1 would wrap around to npos and rfind would find that
  // same dot again.
  const auto prev = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(host);
  return std::string(host.substr(prev + 1));
}

std::optional<IPNetwork> IPNetwork::Parse(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = cidr.substr(0, slash);
  const std::string_view bits = cidr.substr(slash + 1);
  // Digits only and at most three of them, so the number cannot overflow and from_chars below
  // needs no error check.
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int prefix = 0;
  std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // The notation decides the family: an IPv6 text keeps a 128-bit mask.
  const bool v6_text = addr.find(':') != std::string_view::npos;
  auto ip = ParseIP(addr);
  if (!ip || ip->is_v6() != v6_text || prefix > (v6_text ? 128 : 32)) return std::nullopt;

  IPNetwork n;
  n.prefix_ = prefix;
  if (!v6_text) {
    const auto b = ip->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), n.net_.begin());
  } else {
    const auto b = ip->to_v6().to_bytes();
    std::copy(b.begin(), b.end(), n.net_.begin());
  }
  const int width = v6_text ? 16 : 4;
  for (int i = 0; i < width; ++i) {
    // Clears the host bits so that equal networks store equal bytes. For a /20, bytes 0 and 1 keep
    // 8 bits, byte 2 keeps 4 (mask 0xf0) and byte 3 keeps none.
    const int keep = std::clamp(prefix - i * 8, 0, 8);
    n.net_[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  n.v4_ = !v6_text;
  // An IPv4-mapped network in IPv6 notation is an IPv4 network.
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6_text && std::equal(mapped, mapped + 12, n.net_.begin())) {
    std::copy(n.net_.begin() + 12, n.net_.end(), n.net_.begin());
    std::fill(n.net_.begin() + 4, n.net_.end(), 0);
    n.prefix_ = prefix - 96;
    n.v4_ = true;
  }
  return n;
}

// Compares within one family only. A mapped address counts as IPv4, so it can match an IPv4
// network but no IPv6 one, not even ::/0.
bool IPNetwork::Contains(const asio::ip::address& ip) const {
  const auto v4 = To4(ip);
  if (v4_) {
    if (!v4) return false;
    const auto b = v4->to_bytes();
    return PrefixEqual(b.data(), net_.data(), prefix_);
  }
  if (v4) return false;
  const auto b = ip.to_v6().to_bytes();
  return PrefixEqual(b.data(), net_.data(), prefix_);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> SystemLookup(std::string host) {
  // A name with control characters never reaches the resolver.
  if (host.empty() || std::any_of(host.begin(), host.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    co_return Error::Format("lookup {}: no such host", host);
  }
  // On the lookup pool: a name that hangs holds up only this connection.
  lookup::Query query{host, ""};
  auto answer = co_await lookup::Lookup(std::move(query));
  if (answer.error) co_return Error::FromCode(answer.error);
  std::vector<asio::ip::address> out;
  for (const auto& entry : answer.endpoints) {
    if (std::find(out.begin(), out.end(), entry.address) == out.end()) out.push_back(entry.address);
  }
  co_return out;
}

// Only a pointer to the logger is kept, so the logger must outlive the router. An empty lookup
// function selects SystemLookup.
Router::Router(const logger::Logger& logger, HostLookup lookup)
    : logger_(&logger), lookup_(lookup ? std::move(lookup) : HostLookup(SystemLookup)) {}

std::shared_ptr<Router> NewBuiltinRouterWithMode(const std::string& mode, const logger::Logger& logger,
                                                 HostLookup lookup) {
  std::shared_ptr<Router> r(new Router(logger, std::move(lookup)));
  r->builtinMode_ = true;
  std::string description;
  if (mode == "all_proxy") {
    r->builtinModeType_ = "all_proxy";
    r->chineseAction_ = kProxy;
    r->foreignAction_ = kProxy;
    description = "全部流量代理";
  } else if (mode == "china_proxy") {
    r->builtinModeType_ = "china_proxy";
    r->chineseAction_ = kProxy;
    r->foreignAction_ = kDirect;
    description = "中国网站代理，国外网站直连";
  } else if (mode == "foreign_direct") {
    r->builtinModeType_ = "foreign_direct";
    r->chineseAction_ = kDirect;
    r->foreignAction_ = kProxy;
    description = "中国网站直连，国外网站代理";
  } else {
    // An unrecognized mode is stored under the name of the mode it behaves as, so the log line and
    // later comparisons see the effective mode.
    r->builtinModeType_ = "foreign_direct";
    r->chineseAction_ = kDirect;
    r->foreignAction_ = kProxy;
    description = "默认模式: 中国直连，国外代理";
  }
  r->initChineseIPNetworks();
  logger.Info("内置路由模式已启用: {} - {}", r->builtinModeType_, description);
  return r;
}

std::shared_ptr<Router> NewBuiltinRouter(const RouteAction& chineseAction,
                                         const RouteAction& foreignAction,
                                         const logger::Logger& logger, HostLookup lookup) {
  std::shared_ptr<Router> r(new Router(logger, std::move(lookup)));
  r->builtinMode_ = true;
  r->chineseAction_ = chineseAction;
  r->foreignAction_ = foreignAction;
  r->initChineseIPNetworks();
  logger.Info("内置路由器已启用 - 中国: {}, 国外: {}", chineseAction, foreignAction);
  return r;
}

std::shared_ptr<Router> NewRouter(const std::vector<RouteRule>& rules, const logger::Logger& logger,
                                  HostLookup lookup) {
  std::shared_ptr<Router> r(new Router(logger, std::move(lookup)));
  // The rules must be in place before compileIPNetworks, which reads them from config_. The
  // Chinese networks are loaded too because "geoip" rules use them.
  r->config_.Rules = rules;
  r->compileIPNetworks();
  r->initChineseIPNetworks();
  return r;
}

// The first setting that applies wins: a named built-in mode, then built-in mode with separate
// actions, then the rule list. With none of these it returns a null pointer, which callers must
// check for.
std::shared_ptr<Router> NewRouterFromConfig(const config::RoutingConfig& cfg,
                                            const logger::Logger& logger, HostLookup lookup) {
  if (cfg.BuiltinMode && !cfg.RoutingMode.empty()) {
    return NewBuiltinRouterWithMode(cfg.RoutingMode, logger, std::move(lookup));
  }
  if (cfg.BuiltinMode) {
    // An action that isn't one of the known values is replaced by a default: direct for Chinese
    // hosts, proxy for foreign ones.
    RouteAction chinese = IsValid(cfg.ChineseAction) ? cfg.ChineseAction : RouteAction(kDirect);
    RouteAction foreign = IsValid(cfg.ForeignAction) ? cfg.ForeignAction : RouteAction(kProxy);
    return NewBuiltinRouter(chinese, foreign, logger, std::move(lookup));
  }
  if (!cfg.Rules.empty()) {
    auto r = NewRouter(cfg.Rules, logger, std::move(lookup));
    logger.Info("路由器已初始化，规则数: {}", cfg.Rules.size());
    return r;
  }
  logger.Info("未配置路由规则，将使用默认代理模式");
  return nullptr;
}

// Parses the networks of "ip" rules once, keyed by the rule's own text so that matchIP can find
// them again. A network that doesn't parse is logged and left out, so its rule stays in the list
// but never matches.
void Router::compileIPNetworks() {
  for (const auto& rule : config_.Rules) {
    if (rule.Type != "ip") continue;
    if (auto n = IPNetwork::Parse(rule.Match)) {
      ipNetworks_.insert_or_assign(rule.Match, *n);
    } else {
      logger_->Warn("无效的IP网络格式: {}", rule.Match);
    }
  }
}

void Router::initChineseIPNetworks() {
  for (const auto& cidr : BuiltinChineseCIDRs()) {
    if (auto n = IPNetwork::Parse(cidr)) chineseIPNetworks_.insert_or_assign(cidr, *n);
  }
}

// The built-in networks are all IPv4, so a genuine IPv6 address is never Chinese here.
bool Router::isChineseIP(const asio::ip::address& ip) const {
  return std::any_of(chineseIPNetworks_.begin(), chineseIPNetworks_.end(),
                     [&](const auto& kv) { return kv.second.Contains(ip); });
}

// Action for hosts that can't be classified. In china_proxy and foreign_direct mode it equals the
// foreign action: direct in the first, proxy in the second.
RouteAction Router::getActionForUnknown() const {
  return RouteAction(builtinModeType_ == "china_proxy" ? kDirect : kProxy);
}

// A failed lookup and an empty result look the same to callers.
asio::awaitable<std::optional<asio::ip::address>> Router::lookupFirst(const std::string& host) const {
  auto r = co_await lookup_(host);
  if (!r || r->empty()) co_return std::nullopt;
  co_return r->front();
}

// The host is taken by value so that the coroutine owns it; the methods awaited below hold
// references to it while a lookup is pending. Rules are tried in list order and the first match
// wins, so a specific rule must come before a broader one.
asio::awaitable<RouteAction> Router::Route(std::string host) const {
  host = ReduceHost(host);
  if (builtinMode_) co_return co_await routeBuiltin(host);
  for (const auto& rule : config_.Rules) {
    if (co_await matchRule(rule, host)) {
      logger_->Debug("路由匹配: {} -> {} (规则: {})", host, rule.Action, rule.Match);
      co_return rule.Action;
    }
  }
  logger_->Debug("路由默认: {} -> proxy", host);
  co_return RouteAction(kProxy);
}

asio::awaitable<RouteAction> Router::routeBuiltin(const std::string& host) const {
  if (builtinModeType_ == "all_proxy") {
    logger_->Debug("全部代理模式: {} -> proxy", host);
    co_return RouteAction(kProxy);
  }
  // The name tables come before DNS, so a listed name is routed without a lookup and wherever its
  // addresses lie. Other names are judged by the first address they resolve to.
  if (isDomain(host)) {
    const std::string root = getRootDomain(host);
    if (ChineseDomainSet().count(root)) {
      logger_->Debug("内置路由 [中国域名]: {} -> {}", host, getActionForChinese());
      co_return getActionForChinese();
    }
    if (ForeignDomainSet().count(root)) {
      logger_->Debug("内置路由 [国外域名]: {} -> {}", host, getActionForForeign());
      co_return getActionForForeign();
    }
    auto ip = co_await lookupFirst(host);
    if (!ip) {
      const RouteAction action = getActionForUnknown();
      logger_->Debug("内置路由 [域名解析失败]: {} -> {}", host, action);
      co_return action;
    }
    const std::string text = IPText(*ip);
    if (isChineseIP(*ip)) {
      logger_->Debug("内置路由 [域名->中国IP]: {}({}) -> {}", host, text, getActionForChinese());
      co_return getActionForChinese();
    }
    logger_->Debug("内置路由 [域名->国外IP]: {}({}) -> {}", host, text, getActionForForeign());
    co_return getActionForForeign();
  }
  if (auto ip = ParseIP(host)) {
    if (isChineseIP(*ip)) {
      logger_->Debug("内置路由 [中国IP]: {} -> {}", host, getActionForChinese());
      co_return getActionForChinese();
    }
    logger_->Debug("内置路由 [国外IP]: {} -> {}", host, getActionForForeign());
    co_return getActionForForeign();
  }
  // Reached by hosts that are neither a dotted name nor an address, such as "localhost"; they are
  // not resolved.
  const RouteAction action = getActionForUnknown();
  logger_->Debug("内置路由 [无效地址]: {} -> {}", host, action);
  co_return action;
}

asio::awaitable<bool> Router::matchRule(const RouteRule& rule, const std::string& host) const {
  if (rule.Type == "ip") co_return matchIP(rule.Match, host);
  if (rule.Type == "domain") co_return matchDomain(rule.Match, host);
  if (rule.Type == "geoip") co_return co_await matchGeoIP(rule.Match, host);
  // A rule of an unknown type never matches, so routing goes on to the next one.
  co_return false;
}

bool Router::matchDomain(const std::string& match, const std::string& host) const {
  if (host == match) return true;
  if (match.size() >= 2 && match.compare(0, 2, "*.") == 0) {
    const std::string_view suffix = std::string_view(match).substr(2);
    return host.size() >= suffix.size() &&
           std::string_view(host).substr(host.size() - suffix.size()) == suffix;
  }
  return false;
}

// Host names are not resolved for "ip" rules, so such a rule matches only when the client asked
// for a literal address.
bool Router::matchIP(const std::string& match, const std::string& host) const {
  const auto ip = ParseIP(host);
  if (!ip) return false;
  const auto it = ipNetworks_.find(match);
  return it != ipNetworks_.end() && it->second.Contains(*ip);
}

// A name found in a built-in table settles the rule at once: "baidu.com" matches "cn" and fails
// "!cn" without a lookup. A name in neither table falls through to the address check.
asio::awaitable<bool> Router::matchGeoIP(const std::string& match, const std::string& host) const {
  if (isDomain(host)) {
    const std::string root = getRootDomain(host);
    const bool chinese = ChineseDomainSet().count(root) > 0;
    const bool foreign = ForeignDomainSet().count(root) > 0;
    if (match == "cn") {
      if (chinese) co_return true;
      if (foreign) co_return false;
    } else if (match == "!cn") {
      if (foreign) co_return true;
      if (chinese) co_return false;
    }
  }
  // Unlike routeBuiltin, this also resolves names without a dot.
  std::optional<asio::ip::address> ip = ParseIP(host);
  if (!ip) {
    ip = co_await lookupFirst(host);
    if (!ip) {
      logger_->Debug("无法解析域名: {}", host);
      // An unresolved host matches neither "cn" nor "!cn", so the two are not exact opposites and
      // later rules still get their turn.
      co_return false;
    }
    logger_->Debug("域名 {} 解析为IP: {}", host, IPText(*ip));
  }
  if (match == "cn") co_return isChineseIP(*ip);
  if (match == "!cn") co_return !isChineseIP(*ip);
  co_return false;
}

}  // namespace torva::routing
