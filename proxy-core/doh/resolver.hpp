// Resolves the proxy server's host name over DNS-over-HTTPS (JSON answers)
// instead of the system resolver, IPv4 addresses first, and keeps each
// answer for a few seconds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "doh/host_port.hpp"
#include "doh/https_client.hpp"

namespace torva::doh {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kDefaultEndpoint = "https://cloudflare-dns.com/dns-query";
inline constexpr std::string_view kEndpointEnv = "TORVA_DOH_ENDPOINT";

struct Options {
  std::string endpoint = std::string(kDefaultEndpoint);
  // Extra trusted roots (PEM file) beside the system trust store; for tests.
  std::string ca_file;
  std::chrono::milliseconds query_timeout{5000};  // one query, connect included
  std::chrono::milliseconds cache_ttl{5000};
  std::size_t max_idle_conns = 10;
  std::chrono::milliseconds idle_conn_timeout{30000};
  std::size_t max_body = 64 * 1024;
  // Clock of the cache; empty means Clock::now.
  std::function<Clock::time_point()> now;
};

// Defaults, with the endpoint taken from TORVA_DOH_ENDPOINT when it is set
// and not empty.
Options DefaultOptionsFromEnv();

struct CacheEntry {
  std::vector<std::string> ips;  // A addresses first, then AAAA, as received
  Clock::time_point timestamp;
};

class Resolver {
 public:
  // The address list to dial for "host:port" (or a bare host): IPv4 first,
  // IPv6 in brackets when a port is given. IP literals are returned as they
  // are, without a query.
  asio::awaitable<Result<std::vector<std::string>>> ResolveAddrAll(std::string address);
  // The addresses of a host: A then AAAA, from the cache while fresh.
  asio::awaitable<Result<std::vector<std::string>>> ResolveHost(std::string host);

  // Building blocks of the above, public for tests.
  std::optional<std::vector<std::string>> getFromCache(const std::string& host) const;
  void putToCache(const std::string& host, const std::vector<std::string>& ips);
  // One query; `type` is "A" or "AAAA".
  asio::awaitable<Result<std::vector<std::string>>> resolve(std::string name, std::string type);

  const std::string& endpoint() const { return endpoint_.text; }

 private:
  friend Result<std::unique_ptr<Resolver>> NewResolver(Options options);
  Resolver(Options options, std::unique_ptr<HttpsClient> client, HttpsUrl endpoint);

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::unique_ptr<HttpsClient> client_;
  HttpsUrl endpoint_;
  std::map<std::string, CacheEntry> cache_;
  mutable std::shared_mutex cacheMu_;
  std::chrono::milliseconds ttl_;
  std::function<Clock::time_point()> now_;
};

// Checks the endpoint (an https URL) and loads the trust store. Destroy the
// resolver before the execution context its queries ran on.
Result<std::unique_ptr<Resolver>> NewResolver(Options options);

}  // namespace torva::doh
