// Fake-address pools: IPv4 addresses handed out in cyclic order from a
// reserved network, random IPv6 addresses inside a prefix, and a pool that
// holds either or both. Pools are lock-free; the mappers decide which
// addresses are still held and pass that in as `inUse`.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace torva::fakedns {

namespace asio = boost::asio;

// The IPv4 form of an address: itself, or the embedded address of an
// IPv4-mapped IPv6 address.
std::optional<asio::ip::address_v4> To4(const asio::ip::address& ip);

class Pool {
 public:
  using InUse = std::function<bool(const asio::ip::address_v4&)>;

  // An IPv4 network in CIDR form with at least two usable addresses (/30 or
  // shorter): network + 1 to broadcast - 1 are handed out.
  static Result<std::shared_ptr<Pool>> NewPool(std::string_view cidr);

  // The next address in cyclic order, skipping those `inUse` reports held;
  // none only when every address of the pool is held.
  std::optional<asio::ip::address_v4> Next(const InUse& inUse = {});
  // One fewer allocated when the address lies in the network.
  void Release(const asio::ip::address& ip);
  // The address has an IPv4 form inside the network (network and broadcast
  // addresses included).
  bool Contains(const asio::ip::address& ip) const;
  std::uint32_t Size() const { return end_ - start_ + 1; }
  std::int32_t Allocated() const { return allocated_.load(); }
  std::int64_t Available() const;

 private:
  Pool() = default;

  std::uint32_t network_ = 0;
  int prefix_ = 0;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
  std::atomic<std::uint32_t> current_{0};
  std::atomic<std::int32_t> allocated_{0};
};

class PoolV6 {
 public:
  using InUse = std::function<bool(const asio::ip::address_v6&)>;

  // An IPv6 network in CIDR form, /126 or shorter. At most the low 64 bits
  // are drawn at random.
  static Result<std::shared_ptr<PoolV6>> NewPoolV6(std::string_view cidr);

  // A random address inside the network (never the one with all drawn bits
  // set); a held one is passed over for the next free one. None when the
  // random source fails or every address is held.
  std::optional<asio::ip::address_v6> NextV6(const InUse& inUse = {});
  bool ContainsV6(const asio::ip::address& ip) const;
  void ReleaseV6(const asio::ip::address& ip);
  // How many distinct addresses NextV6 can hand out: 2^suffixLen - 1.
  std::uint64_t Size() const { return span_; }
  std::int64_t Allocated() const { return allocated_.load(); }

 private:
  PoolV6() = default;

  std::array<std::uint8_t, 16> prefix_{};
  int prefixLen_ = 0;
  int suffixLen_ = 0;
  std::uint64_t span_ = 0;  // random values are drawn from [0, span_)
  std::atomic<std::int64_t> allocated_{0};
};

class UnifiedPool {
 public:
  // Either text may be empty, not both.
  static Result<std::shared_ptr<UnifiedPool>> NewUnifiedPool(std::string_view v4cidr,
                                                             std::string_view v6cidr,
                                                             bool preferV6);

  std::optional<asio::ip::address_v4> NextV4(const Pool::InUse& inUse = {});
  std::optional<asio::ip::address_v6> NextV6(const PoolV6::InUse& inUse = {});
  // An address with an IPv4 form is tested against the IPv4 pool, any other
  // against the IPv6 pool; false when that pool is absent.
  bool Contains(const asio::ip::address& ip) const;
  void Release(const asio::ip::address& ip);

  const std::shared_ptr<Pool>& poolV4() const { return poolV4_; }
  const std::shared_ptr<PoolV6>& poolV6() const { return poolV6_; }
  bool preferV6() const { return preferV6_; }

 private:
  std::shared_ptr<Pool> poolV4_;
  std::shared_ptr<PoolV6> poolV6_;
  bool preferV6_ = false;
};

}  // namespace torva::fakedns
