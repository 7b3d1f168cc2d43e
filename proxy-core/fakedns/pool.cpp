/*
 * Parses CIDR texts into address pools and hands out fake addresses from them. The IPv4 pool walks
 * an atomic cursor round its range, while the IPv6 pool starts at a random value and steps forward
 * past held addresses. Neither remembers which addresses are out: the caller's predicate decides
 * that, and the pools keep just a count that handing out raises and releasing lowers. The combined
 * pool routes by family, treating an IPv4-mapped IPv6 address as IPv4 throughout.
 */
#include "fakedns/pool.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace torva::fakedns {

namespace {

// The text's notation is kept apart from the bytes because an IPv4-mapped network written with
// colons is refused by both kinds of pool.
struct CIDR {
  bool v6text = false;
  std::array<std::uint8_t, 16> net{};  // masked; IPv4 in the first 4 bytes
  int prefix = 0;
};

// Accepts one address, a slash and one to three decimal digits. The digit limit keeps the prefix
// at 999 or less, so it fits an int before the range checks. A '%' is refused because an IPv6
// network has no use for a scope id.
Result<CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Error::Format("invalid CIDR address: {}", text); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string addr(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      addr.find('%') != std::string::npos) {
    return bad();
  }
  CIDR c;
  std::from_chars(bits.data(), bits.data() + bits.size(), c.prefix);
  c.v6text = addr.find(':') != std::string::npos;
  boost::system::error_code ec;
  if (c.v6text) {
    auto ip = asio::ip::make_address_v6(addr, ec);
    if (ec || c.prefix > 128) return bad();
    c.net = ip.to_bytes();
  } else {
    auto ip = asio::ip::make_address_v4(addr, ec);
    if (ec || c.prefix > 32) return bad();
    auto b = ip.to_bytes();
    std::copy(b.begin(), b.end(), c.net.begin());
  }
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i belong to the network. For /100, bytes 0 to 11 keep all 8
    // bits, byte 12 keeps 4 (mask 0xf0) and the rest become 0.
    const int keep = std::clamp(c.prefix - i * 8, 0, 8);
    c.net[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return c;
}

bool IsV4Mapped(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(mapped, mapped + 12, b.begin());
}

// Uniform in [0, n), n > 0, from the kernel's secure random source.
std::optional<std::uint64_t> RandomBelow(std::uint64_t n) {
  // The largest multiple of n that fits, so every remainder is equally likely. For n = 3 this is
  // UINT64_MAX itself, and just that one value is rejected.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;  // reject the biased tail
  for (int tries = 0; tries < 64; ++tries) {
    std::uint64_t v = 0;
    ssize_t got = ::getrandom(&v, sizeof v, 0);
    // An interrupted call uses up one of the 64 tries, so the loop is bounded even under constant
    // signals.
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof v)) return std::nullopt;
    if (v < limit) return v % n;
  }
  return std::nullopt;
}

}  // namespace

// The single test of family here: Contains and Release both go through it, so an address is
// counted in the same pool whichever notation it arrives in.
std::optional<asio::ip::address_v4> To4(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return std::nullopt;
}

Result<std::shared_ptr<Pool>> Pool::NewPool(std::string_view cidr) {
  auto c = ParseCIDR(cidr);
  if (!c) return Error::Wrap("解析CIDR失败: {}", c.error());
  // The test sees the masked bytes: a prefix short enough to clear the ffff group no longer counts
  // as mapped and ends here too.
  if (c->v6text && !IsV4Mapped(c->net)) return Error("只支持IPv4地址池");
  // An IPv4 network written in IPv6 notation keeps its 128-bit mask.
  if (c->v6text) return Error("无效的IPv4掩码");
  // Fewer than two usable addresses cannot keep names apart.
  if (c->prefix > 30) return Error::Format("IPv4地址池太小: {}", cidr);
  std::shared_ptr<Pool> p(new Pool());
  p->network_ = (std::uint32_t{c->net[0]} << 24) | (std::uint32_t{c->net[1]} << 16) |
                (std::uint32_t{c->net[2]} << 8) | c->net[3];
  p->prefix_ = c->prefix;
  const std::uint32_t hostCount =
      c->prefix == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{1} << (32 - c->prefix));
  p->start_ = p->network_ + 1;
  p->end_ = p->network_ + hostCount - 2;
  p->current_ = p->start_;
  return p;
}

// Claims a cursor value by compare-and-swap before testing it, so two threads never test the same
// step of a round. Only a claimed value counts as a try; a lost race just reloads the cursor.
std::optional<asio::ip::address_v4> Pool::Next(const InUse& inUse) {
  for (std::uint64_t tries = 0; tries < Size();) {
    std::uint32_t cur = current_.load();
    // The cursor rests at end_ + 1 after the last address is taken, and the next caller brings it
    // back to start_.
    if (cur > end_ || cur < start_) {
      if (!current_.compare_exchange_weak(cur, start_)) continue;
      cur = start_;
    }
    if (!current_.compare_exchange_weak(cur, cur + 1)) continue;
    ++tries;
    const asio::ip::address_v4 ip(cur);
    if (inUse && inUse(ip)) continue;
    // Counts calls that succeeded, not distinct addresses: without a predicate the cursor may hand
    // out the same address again, which is why Available clamps at 0.
    allocated_.fetch_add(1);
    return ip;
  }
  return std::nullopt;
}

bool Pool::Contains(const asio::ip::address& ip) const {
  const auto v4 = To4(ip);
  if (!v4) return false;
  const std::uint32_t mask = prefix_ == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_);
  return (v4->to_uint() & mask) == network_;
}

// Lowers the count and leaves the cursor alone, so a released address is offered again when the
// cycle next reaches it.
void Pool::Release(const asio::ip::address& ip) {
  if (Contains(ip)) allocated_.fetch_sub(1);
}

std::int64_t Pool::Available() const {
  return std::max<std::int64_t>(0, std::int64_t{Size()} - allocated_.load());
}

Result<std::shared_ptr<PoolV6>> PoolV6::NewPoolV6(std::string_view cidr) {
  auto c = ParseCIDR(cidr);
  if (!c) return Error::Wrap("解析IPv6 CIDR失败: {}", c.error());
  if (!c->v6text || IsV4Mapped(c->net)) return Error("IPv6地址池需要IPv6 CIDR");
  // Fewer than two addresses to draw from cannot keep names apart.
  if (c->prefix > 126) return Error::Format("IPv6地址池太小: {}", cidr);
  std::shared_ptr<PoolV6> p(new PoolV6());
  p->prefix_ = c->net;
  p->prefixLen_ = c->prefix;
  p->suffixLen_ = std::min(128 - c->prefix, 64);
  // A shift by 64 would be undefined, hence the separate case. For /126 the suffix is 2 bits and
  // the span 3, so values 0 to 2 are drawn.
  p->span_ = p->suffixLen_ == 64 ? UINT64_MAX : (std::uint64_t{1} << p->suffixLen_) - 1;
  return p;
}

std::optional<asio::ip::address_v6> PoolV6::NextV6(const InUse& inUse) {
  auto r = RandomBelow(span_);
  if (!r) return std::nullopt;
  std::uint64_t low = 0;
  for (int i = 8; i < 16; ++i) low = (low << 8) | prefix_[i];
  const std::uint64_t mask = suffixLen_ == 64 ? UINT64_MAX : (std::uint64_t{1} << suffixLen_) - 1;
  // A held address sends the search on to the next value: at most as many
  // steps as addresses are held.
  for (std::uint64_t tries = 0; tries < span_; ++tries) {
    const std::uint64_t v = (*r + tries) % span_;
    auto bytes = prefix_;
    // Keeps the network bits of the low half and fills in the drawn ones. With a prefix shorter
    // than 64, the bits between the prefix and the low half stay zero.
    const std::uint64_t word = (low & ~mask) | v;
    for (int i = 15; i >= 8; --i) bytes[i] = static_cast<std::uint8_t>(word >> ((15 - i) * 8));
    const asio::ip::address_v6 ip(bytes);
    if (inUse && inUse(ip)) continue;
    allocated_.fetch_add(1);
    return ip;
  }
  return std::nullopt;
}

bool PoolV6::ContainsV6(const asio::ip::address& ip) const {
  // Mapped addresses belong to the IPv4 side, even if a short IPv6 prefix would cover them.
  if (To4(ip)) return false;
  const auto b = ip.to_v6().to_bytes();
  const int full = prefixLen_ / 8;
  if (!std::equal(b.begin(), b.begin() + full, prefix_.begin())) return false;
  const int rest = prefixLen_ % 8;
  if (rest == 0) return true;
  // Compares the partly covered byte. For /100 that is byte 12 with mask 0xf0; prefix_ was masked
  // at parsing, so only the candidate needs it. The prefix is at most 126, so the index stays in
  // range.
  const auto m = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (b[full] & m) == prefix_[full];
}

void PoolV6::ReleaseV6(const asio::ip::address& ip) {
  if (ContainsV6(ip)) allocated_.fetch_sub(1);
}

Result<std::shared_ptr<UnifiedPool>> UnifiedPool::NewUnifiedPool(std::string_view v4cidr,
                                                                 std::string_view v6cidr,
                                                                 bool preferV6) {
  auto u = std::make_shared<UnifiedPool>();
  // An empty text means that family is not wanted; a malformed one fails the whole call, even if
  // the other is valid.
  if (!v4cidr.empty()) {
    auto p = Pool::NewPool(v4cidr);
    if (!p) return Error::Wrap("创建IPv4池失败: {}", p.error());
    u->poolV4_ = std::move(*p);
  }
  if (!v6cidr.empty()) {
    auto p = PoolV6::NewPoolV6(v6cidr);
    if (!p) return Error::Wrap("创建IPv6池失败: {}", p.error());
    u->poolV6_ = std::move(*p);
  }
  if (!u->poolV4_ && !u->poolV6_) return Error("至少需要提供IPv4或IPv6地址池");
  u->preferV6_ = preferV6;
  return u;
}

std::optional<asio::ip::address_v4> UnifiedPool::NextV4(const Pool::InUse& inUse) {
  if (!poolV4_) return std::nullopt;
  return poolV4_->Next(inUse);
}

std::optional<asio::ip::address_v6> UnifiedPool::NextV6(const PoolV6::InUse& inUse) {
  if (!poolV6_) return std::nullopt;
  return poolV6_->NextV6(inUse);
}

bool UnifiedPool::Contains(const asio::ip::address& ip) const {
  if (To4(ip)) return poolV4_ && poolV4_->Contains(ip);
  return poolV6_ && poolV6_->ContainsV6(ip);
}

void UnifiedPool::Release(const asio::ip::address& ip) {
  if (To4(ip)) {
    if (poolV4_) poolV4_->Release(ip);
  } else if (poolV6_) {
    poolV6_->ReleaseV6(ip);
  }
}

}  // namespace torva::fakedns
