// One UDP association: SOCKS5 datagrams from the local application become
// UDP-over-TCP packets, each in one length-prefixed frame on the tunnel, and
// packets from the tunnel go back as datagrams to the application. With a
// fake-address provider, queries to port 53 are answered locally.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "socks5/fakedns.hpp"
#include "transport/transport.hpp"

namespace torva::socks5 {

namespace asio = boost::asio;

// A frame on a UDP tunnel carries at most this many bytes.
inline constexpr std::size_t kMaxUDPFrame = 65535;

// One datagram. Data views the bytes it was parsed from (or that the caller
// keeps alive) and is valid as long as they are.
struct UDPPacket {
  std::uint8_t Type = 1;
  std::uint8_t Fragment = 0;
  std::uint8_t AddressType = 0;
  std::string Address;
  std::uint16_t Port = 0;
  std::span<const std::uint8_t> Data;
};

// RSV(2) FRAG ATYP address port data, from a local application.
Result<UDPPacket> parseSOCKS5UDPRequest(std::span<const std::uint8_t> b);
// Type Fragment ATYP address port data, from the tunnel.
Result<UDPPacket> parseUDPOverTCPPacket(std::span<const std::uint8_t> b);
Result<std::vector<std::uint8_t>> encodeUDPOverTCPPacket(const UDPPacket& p);
Result<std::vector<std::uint8_t>> encodeSOCKS5UDPResponse(const UDPPacket& p);

class UDPRelay {
 public:
  // The relay is the tunnel's only reader and writer while it runs; the
  // caller keeps the connection alive until Run has returned.
  explicit UDPRelay(transport::Connection& tunnel);
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  void SetFakeDNS(std::shared_ptr<FakeDNSProvider> provider) { fakeDNS_ = std::move(provider); }
  // Only datagrams from this host are relayed (the association's client).
  void SetClientAddress(const asio::ip::address& ip);

  // Opens the UDP socket on `local` ("ip:port"), on the executor the relay
  // will run on, and returns its address.
  Result<asio::ip::udp::endpoint> Start(const asio::any_io_executor& ex, const std::string& local);
  // Carries datagrams both ways until the socket or the tunnel ends; either
  // end closes the other, so Run always returns with both closed.
  asio::awaitable<void> Run();
  // Closes the socket and then the tunnel; idempotent.
  void Close();

 private:
  asio::awaitable<void> handleUDPPackets();
  asio::awaitable<void> handleTCPPackets();
  asio::awaitable<Result<void>> sendToServer(std::span<const std::uint8_t> packet);
  void sendToClient(std::span<const std::uint8_t> packet);
  Result<void> handleLocalDNS(const UDPPacket& query, const asio::ip::udp::endpoint& sender);

  transport::Connection& tcpConn_;
  std::optional<asio::ip::udp::socket> udpConn_;
  mutable std::mutex mu_;  // guards clients_
  std::unordered_map<std::string, asio::ip::udp::endpoint> clients_;
  std::shared_ptr<FakeDNSProvider> fakeDNS_;
  std::optional<asio::ip::address> client_ip_;
  bool closed_ = false;
};

}  // namespace torva::socks5
