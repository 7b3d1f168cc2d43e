// The fake-DNS service's UDP DNS server: answers A (and, with an IPv6 pool,
// AAAA) queries with fake addresses and PTR queries for mapped addresses;
// every other type is NXDOMAIN. No upstream resolver is ever asked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "logger/logger.hpp"

namespace torva::fakedns {

namespace asio = boost::asio;
class FakeDNS;

// The largest query read; longer datagrams are cut to it.
inline constexpr std::size_t kDNSBufferSize = 4096;

// The reply to one query datagram; none when it gets no answer (a response
// rather than a query, or too short to carry a header). A query that does
// not decode gets FORMERR.
std::optional<std::vector<std::uint8_t>> handleDNSRequest(FakeDNS& service,
                                                          std::span<const std::uint8_t> query,
                                                          const logger::Logger& logger);

// "d.c.b.a.in-addr.arpa[.]" to a.b.c.d; none for anything else.
std::optional<asio::ip::address_v4> extractIPFromPTR(std::string_view name);

// "host:port" (host in brackets when it holds a colon) to an endpoint; a
// host name is looked up.
Result<asio::ip::udp::endpoint> ResolveListenAddress(const std::string& listenAddr);

class DNSServer : public std::enable_shared_from_this<DNSServer> {
 public:
  DNSServer(std::weak_ptr<FakeDNS> service, const logger::Logger& logger,
            asio::any_io_executor executor);
  ~DNSServer();

  // Binds the UDP socket now (without SO_REUSEPORT: no other socket may
  // share the port) and serves queries in a task of its own.
  Result<void> Start(const std::string& listenAddr);
  // Closes the socket; the port is free when Stop returns.
  Result<void> Stop();
  // Closes the socket without waiting for it (for destructors).
  void Close();
  bool IsRunning() const;
  std::optional<asio::ip::udp::endpoint> LocalEndpoint() const;

 private:
  // `self` keeps the server alive while the task runs.
  asio::awaitable<void> serve(std::shared_ptr<DNSServer> self,
                              std::shared_ptr<asio::ip::udp::socket> socket);

  std::weak_ptr<FakeDNS> fakeDNS_;
  const logger::Logger* logger_;
  asio::strand<asio::any_io_executor> strand_;
  mutable std::mutex mu_;
  std::shared_ptr<asio::ip::udp::socket> server_;  // mu_; used on strand_ only
  std::optional<asio::ip::udp::endpoint> local_;    // mu_
};

}  // namespace torva::fakedns
