// The fake-DNS service: answers names with addresses from reserved pools,
// remembers which name holds which address, and turns those addresses back
// into names for the SOCKS layer. A local UDP DNS server is its front end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.hpp"
#include "config/config.hpp"
#include "fakedns/mapper.hpp"
#include "fakedns/pool.hpp"
#include "logger/logger.hpp"
#include "socks5/fakedns.hpp"

namespace torva::fakedns {

class DNSServer;
class StatsTicker;

// "host:port" for the DNS server, with the host in brackets when it holds a
// colon: the client's listen address from the settings.
std::string ListenAddress(const config::FakeDNSConfig& cfg);

class FakeDNS : public socks5::FakeDNSProvider, public std::enable_shared_from_this<FakeDNS> {
 public:
  // Absent settings mean: enabled, 127.0.0.1:5356, pool 198.18.0.0/16,
  // 10000 entries, TTL 3600, no IPv6 pool. The DNS server and the
  // statistics task run on `executor`; the logger must outlive the service.
  static std::shared_ptr<FakeDNS> New(std::optional<config::FakeDNSConfig> settings,
                                      const logger::Logger& logger, asio::any_io_executor executor);
  ~FakeDNS() override;
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // Builds pools, mapper and DNS server afresh and binds the server's UDP
  // socket on `listenAddr` ("ip:port"); a bind failure fails the start and
  // the service stays stopped. Call from outside the executor's threads.
  Result<void> Start(const std::string& listenAddr);
  // Stops the DNS server (its port is free when Stop returns) and the
  // statistics task. Always succeeds; a stopped service is left as it is.
  Result<void> Stop();

  std::optional<asio::ip::address_v4> Allocate(const std::string& domain) override;
  std::optional<asio::ip::address_v6> AllocateV6(const std::string& domain) override;
  std::optional<std::string> GetDomain(const asio::ip::address& ip) override;
  bool IsFakeIP(const asio::ip::address& ip) override;
  bool SupportsIPv6() override;
  bool IsRunning() const { return running_.load(); }

  // dns_queries, dns_responses, dns_errors, mapping_hits, mapping_misses,
  // mapping_evicted, ip_recycled; mapping_total, ip_allocated, ip_available
  // while there is a mapper and a pool; hit_rate once a lookup was made.
  nlohmann::json Stats() const;
  // The DEBUG statistics line for the current counters.
  std::string StatsLine() const;

  const config::FakeDNSConfig& config() const { return config_; }
  Statistics& statistics() { return *stats_; }
  // The DNS server's bound address while running (useful with port 0).
  std::optional<asio::ip::udp::endpoint> LocalEndpoint() const;

  // How often the statistics line is written (30 s unless a test says so);
  // takes effect at the next Start.
  void SetStatsPeriod(std::chrono::steady_clock::duration period) { statsPeriod_ = period; }

 private:
  FakeDNS(config::FakeDNSConfig cfg, const logger::Logger& logger, asio::any_io_executor executor);

  // What one run owns; Start builds it, Stop takes it apart.
  struct State {
    std::shared_ptr<DomainMapper> mapper;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<UnifiedPool> unifiedPool;
    bool supportsV6 = false;
  };
  std::shared_ptr<const State> state() const;

  config::FakeDNSConfig config_;
  const logger::Logger* logger_;
  asio::any_io_executor executor_;
  std::shared_ptr<Statistics> stats_ = std::make_shared<Statistics>();
  std::chrono::steady_clock::duration statsPeriod_ = std::chrono::seconds(30);

  mutable std::mutex lifecycle_;  // serialises Start and Stop; never taken by lookups
  mutable std::shared_mutex mu_;  // guards state_ and supportsV6_
  std::shared_ptr<const State> state_;
  std::atomic<bool> running_{false};
  std::atomic<bool> supportsV6_{false};
  std::shared_ptr<DNSServer> server_;     // lifecycle_
  std::shared_ptr<StatsTicker> ticker_;  // lifecycle_
};

}  // namespace torva::fakedns
