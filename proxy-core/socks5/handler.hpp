// The local SOCKS5 server's per-connection handler (RFC 1928, method 00
// only): CONNECT straight to the destination, refused, or through the
// tunnel that onConnect opens, and UDP ASSOCIATE through a UDPRelay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "socks5/ended_clients.hpp"
#include "socks5/fakedns.hpp"
#include "transport/transport.hpp"

namespace torva::socks5 {

namespace asio = boost::asio;

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
inline constexpr std::uint8_t kReplySucceeded = 0;
inline constexpr std::uint8_t kReplyFailure = 1;

// One parsed request. Address is dotted IPv4, RFC 5952 IPv6 (IPv4-mapped
// printed as IPv4) or the name as received; Port is in host order.
struct Request {
  std::uint8_t Version = kVersion;
  std::uint8_t Command = 0;
  std::uint8_t AddressType = 0;
  std::string Address;
  std::uint16_t Port = 0;

  bool operator==(const Request&) const = default;
};

// Opens the tunnel for a request; the connection it returns carries the
// destination's bytes raw. On error it has closed whatever it opened.
using OnConnect = std::function<asio::awaitable<Result<transport::ConnectionPtr>>(
    asio::ip::tcp::socket& client, const Request& req)>;

// A routing verdict for a destination host: "direct" and "block" are acted
// on, anything else goes through the tunnel.
using RouteDecider = std::function<asio::awaitable<std::string>(const std::string& host)>;

// Time limits; the defaults serve the program, tests shorten them.
struct Limits {
  // The client's greeting and request together.
  transport::Clock::duration negotiation = std::chrono::seconds(30);
  // Resolving and connecting a direct destination.
  transport::Clock::duration dial = std::chrono::seconds(30);
  // How long one relay direction may stay idle after the other has ended.
  transport::Clock::duration drain = std::chrono::seconds(60);
  // A tunnel is never half-closed, so when the application's side ends the
  // far side does not learn of it and would idle out `drain`: instead the
  // far side's bytes go on reaching the application only while they keep
  // coming, with gaps shorter than this (a reply after a round trip and
  // some thinking), and the tunnel is closed after such a gap.
  transport::Clock::duration afterClientEnd = std::chrono::seconds(2);
  // Tunnels in that state at once; a newcomer beyond them closes the one
  // that has waited longest, so applications that close connections in
  // quick succession leave a bounded number of descriptors behind.
  std::size_t maxEndedClients = 64;
};

class Handler {
 public:
  Handler(OnConnect onConnect, RouteDecider router, bool enableUDP);

  // Set before the first connection is handled; the handler is then only read.
  void SetFakeDNS(std::shared_ptr<FakeDNSProvider> provider) { fakeDNS_ = std::move(provider); }
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // Serves one client connection to its end and closes it. Run it on the
  // socket's strand; the handler must outlive the call.
  asio::awaitable<Result<void>> Handle(asio::ip::tcp::socket client) const;

 private:
  asio::awaitable<Result<void>> handleAuth(asio::ip::tcp::socket& client) const;
  asio::awaitable<Result<Request>> handleRequest(asio::ip::tcp::socket& client) const;
  asio::awaitable<Result<void>> handleUDPAssociate(asio::ip::tcp::socket& client,
                                                   const Request& req) const;
  asio::awaitable<Result<void>> handleDirectConnection(asio::ip::tcp::socket& client,
                                                       const Request& req) const;
  void mapFakeAddress(Request& req) const;

  OnConnect onConnect_;
  RouteDecider router_;
  bool enableUDP_;
  std::shared_ptr<FakeDNSProvider> fakeDNS_;
  Limits limits_;
  // Shared by the connections, which run on many threads.
  std::shared_ptr<EndedClients> endedClients_ = std::make_shared<EndedClients>();
};

// NewHandlerWithUDP: a handler with no fake-address provider.
inline Handler NewHandlerWithUDP(OnConnect onConnect, RouteDecider router, bool enableUDP) {
  return Handler(std::move(onConnect), std::move(router), enableUDP);
}

// The 10-byte reply: address type 1 with the address's IPv4 bytes (zeros for
// a name or an IPv6 address) and the port.
std::array<std::uint8_t, 10> EncodeReply(std::uint8_t code, const std::string& address,
                                         std::uint16_t port);

}  // namespace torva::socks5
