// Domain <-> fake-address mappings in a bounded map with least-recently-used
// eviction: Mapper for IPv4 only, MapperV6 for both families. An address is
// never handed to a second name while the first still holds it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "fakedns/pool.hpp"

namespace torva::fakedns {

// Counters shared by the mappers, the service and its DNS server.
struct Statistics {
  std::atomic<std::uint64_t> DNSQueries{0};
  std::atomic<std::uint64_t> DNSResponses{0};
  std::atomic<std::uint64_t> DNSErrors{0};
  std::atomic<std::uint64_t> MappingHits{0};
  std::atomic<std::uint64_t> MappingMisses{0};
  std::atomic<std::uint64_t> MappingEvicted{0};
  std::atomic<std::uint64_t> IPRecycled{0};
};

// Used when the configured capacity is 0 or negative.
inline constexpr std::int64_t kDefaultCacheSize = 10000;

class DomainMapper {
 public:
  virtual ~DomainMapper() = default;
  virtual std::optional<asio::ip::address_v4> Store(const std::string& domain) = 0;
  virtual std::optional<asio::ip::address_v6> StoreV6(const std::string& domain) = 0;
  virtual std::optional<asio::ip::address_v4> GetIP(const std::string& domain) = 0;
  virtual std::optional<asio::ip::address_v6> GetIPv6(const std::string& domain) = 0;
  virtual std::optional<std::string> GetDomain(const asio::ip::address& ip) = 0;
  // Mapped addresses (a name with both families counts twice).
  virtual std::size_t Size() const = 0;
  // Forget every mapping, returning the addresses to the pool.
  virtual void Clear() = 0;
  // Forget a name's mappings; false when it had none.
  virtual bool Delete(const std::string& domain) = 0;
  // "size", "size_v4", "size_v6", "max_size".
  virtual std::map<std::string, std::uint64_t> GetStats() const = 0;
  virtual std::size_t SizeV4() const = 0;
  virtual std::size_t SizeV6() const = 0;
  virtual std::size_t MaxSize() const = 0;
};

class Mapper : public DomainMapper {
 public:
  // The capacity is `cacheSize` (10000 when 0 or negative), at most the
  // pool's size. `stats` may be null.
  Mapper(std::int64_t cacheSize, std::shared_ptr<Pool> pool, std::shared_ptr<Statistics> stats);

  std::optional<asio::ip::address_v4> Store(const std::string& domain) override;
  std::optional<asio::ip::address_v6> StoreV6(const std::string&) override { return std::nullopt; }
  std::optional<asio::ip::address_v4> GetIP(const std::string& domain) override;
  std::optional<asio::ip::address_v6> GetIPv6(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetDomain(const asio::ip::address& ip) override;
  std::size_t Size() const override;
  void Clear() override;
  bool Delete(const std::string& domain) override;
  std::map<std::string, std::uint64_t> GetStats() const override;
  std::size_t SizeV4() const override { return Size(); }
  std::size_t SizeV6() const override { return 0; }
  std::size_t MaxSize() const override { return maxSize_; }

 private:
  struct entry {
    std::string domain;
    asio::ip::address_v4 ip;
    std::chrono::steady_clock::time_point timestamp;
  };

  void updateLRU(const std::string& domain);
  void evictOldest();
  void erase(std::list<entry>::iterator it);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, asio::ip::address_v4> domainToIP_;
  std::unordered_map<std::string, std::string> ipToDomain_;  // by dotted text
  std::list<entry> lru_;                                       // most recent first
  std::unordered_map<std::string, std::list<entry>::iterator> lruMap_;
  std::size_t maxSize_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Statistics> stats_;
};

class MapperV6 : public DomainMapper {
 public:
  // The capacity is `cacheSize` (10000 when 0 or negative), at most the
  // size of each pool present.
  MapperV6(std::int64_t cacheSize, std::shared_ptr<UnifiedPool> pool,
           std::shared_ptr<Statistics> stats);

  std::optional<asio::ip::address_v4> Store(const std::string& domain) override;
  std::optional<asio::ip::address_v6> StoreV6(const std::string& domain) override;
  std::optional<asio::ip::address_v4> GetIP(const std::string& domain) override;
  std::optional<asio::ip::address_v6> GetIPv6(const std::string& domain) override;
  std::optional<std::string> GetDomain(const asio::ip::address& ip) override;
  std::size_t Size() const override;
  void Clear() override;
  bool Delete(const std::string& domain) override;
  std::map<std::string, std::uint64_t> GetStats() const override;
  std::size_t SizeV4() const override;
  std::size_t SizeV6() const override;
  std::size_t MaxSize() const override { return maxSize_; }

 private:
  struct entryV6 {
    std::string domain;
    asio::ip::address_v4 ipv4;
    asio::ip::address_v6 ipv6;
    std::chrono::steady_clock::time_point timestamp;
    bool isIPv6 = false;
  };

  void updateLRU(const std::string& key);
  void evictOldest();
  void erase(std::list<entryV6>::iterator it);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, asio::ip::address_v4> domainToIPv4_;
  std::unordered_map<std::string, std::string> ipv4ToDomain_;
  std::unordered_map<std::string, asio::ip::address_v6> domainToIPv6_;
  std::unordered_map<std::string, std::string> ipv6ToDomain_;
  std::list<entryV6> lru_;
  std::unordered_map<std::string, std::list<entryV6>::iterator> lruMap_;  // domain + ":v4"/":v6"
  std::size_t maxSize_;
  std::shared_ptr<UnifiedPool> pool_;
  std::shared_ptr<Statistics> stats_;
};

}  // namespace torva::fakedns
