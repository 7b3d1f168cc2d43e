// How the SOCKS layer reaches the fake-address service: the handler maps
// fake destinations back to their names, the UDP relay answers port-53
// queries with fake addresses. Implementations are shared by every
// connection and guard their own state.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

namespace torva::socks5 {

class FakeDNSProvider {
 public:
  virtual ~FakeDNSProvider() = default;

  // The fake IPv4 address for a name, mapping it when it has none; none when
  // the service is stopped or the pool cannot give one.
  virtual std::optional<boost::asio::ip::address_v4> Allocate(const std::string& domain) = 0;
  // The same for IPv6; none when IPv6 is not supported.
  virtual std::optional<boost::asio::ip::address_v6> AllocateV6(const std::string& domain) = 0;
  // The name a fake address stands for; none outside the pool or unmapped.
  virtual std::optional<std::string> GetDomain(const boost::asio::ip::address& ip) = 0;
  // True while the service runs and the address lies in one of its pools.
  virtual bool IsFakeIP(const boost::asio::ip::address& ip) = 0;
  virtual bool SupportsIPv6() = 0;
};

}  // namespace torva::socks5
