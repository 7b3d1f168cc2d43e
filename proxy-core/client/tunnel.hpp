// The client side of the tunnel: one fresh transport connection per SOCKS
// request, authenticated with the user's token, told the destination, then
// handed back for raw relaying (or UDP frames).
//
// HandleConnect must run on the connection's strand: it races a timer
// against the handshake on the calling coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"
#include "crypto/cipher.hpp"
#include "logger/logger.hpp"
#include "transport/transport.hpp"

namespace torva::client {

namespace asio = boost::asio;

// The destination as the SOCKS request names it.
struct TunnelTarget {
  // Not an aggregate on purpose: GCC 12 destroys a brace-initialised
  // aggregate temporary twice when it appears in a co_await expression,
  // as in co_await dialer.HandleConnect(TunnelTarget{...}).
  TunnelTarget() = default;
  TunnelTarget(std::string address_, std::uint16_t port_, std::uint8_t command_)
      : address(std::move(address_)), port(port_), command(command_) {}

  std::string address;
  std::uint16_t port = 0;
  std::uint8_t command = 0;  // 1 CONNECT, 3 UDP ASSOCIATE
};

// Pauses between dial attempts; tests pass one that records and returns.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// Resolves "host:port" to "ip:port" texts (IPv6 in brackets), IPv4 first.
using AddrResolver =
    std::function<asio::awaitable<Result<std::vector<std::string>>>(const std::string& address)>;

struct TunnelOptions {
  // Bounds each dial attempt.
  std::chrono::milliseconds dial_timeout{30000};
  // Bounds the handshake and the target information, so a server that
  // accepts and then stays silent cannot hold a SOCKS connection forever.
  // When it passes the connection is closed and the step fails with
  // Error::Timeout(). (A deadline set on the connection would not do: the
  // tcp transport replaces it with its own on every Read.)
  std::chrono::milliseconds handshake_timeout{30000};
  // Empty: a steady timer on the calling coroutine's executor.
  Sleeper sleep;
};

class TunnelDialer {
 public:
  // All references must outlive the dialer. `resolve` may be empty: host
  // names are then left to the transport's own resolution.
  TunnelDialer(const config::Config& cfg, const transport::Factory& factory,
               AddrResolver resolve, const logger::Logger& logger, TunnelOptions options = {});

  // Dial, handshake, target information; on success the connection is
  // positioned for relaying and belongs to the caller. The target is taken
  // by value: the returned coroutine may outlive the caller's temporaries.
  asio::awaitable<Result<transport::ConnectionPtr>> HandleConnect(TunnelTarget target);

  asio::awaitable<Result<transport::ConnectionPtr>> ConnectToServer();
  // The cipher for this connection, or none when no key is in use.
  asio::awaitable<Result<std::optional<crypto::Cipher>>> PerformHandshake(
      transport::Connection& conn);
  asio::awaitable<Result<void>> SendTargetInfo(transport::Connection& conn,
                                               const TunnelTarget& target,
                                               const std::optional<crypto::Cipher>& cipher);

 private:
  asio::awaitable<Result<transport::ConnectionPtr>> dialWithRetries(
      transport::Transport& transport, const std::string& address, int index, int count,
      Error& last);
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  bool useKey() const;

  const config::Config& cfg_;
  const transport::Factory& factory_;
  AddrResolver resolve_;
  const logger::Logger& logger_;
  TunnelOptions options_;
};

}  // namespace torva::client
