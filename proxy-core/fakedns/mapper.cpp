/*
 * Keeps the two-way tables between names and pool addresses, bounded by a least-recently-used
 * list. A store returns the existing mapping if there is one, otherwise evicts the oldest entry
 * when full, asks the pool for an address no mapping holds and records it. The forward map,
 * reverse map, list and list index change together under mu_, and entries leave through erase,
 * which also gives the address back. Lookups move their entry to the front, so they take the lock
 * exclusively; size and statistics calls share it. Mapper holds IPv4 alone, MapperV6 both families
 * in one list.
 */
#include "fakedns/mapper.hpp"

#include <algorithm>
#include <mutex>

namespace torva::fakedns {

namespace {

using Clock = std::chrono::steady_clock;

// A cache size of zero or below means the default, not an empty or unlimited table.
std::size_t Capacity(std::int64_t cacheSize) {
  return static_cast<std::size_t>(cacheSize > 0 ? cacheSize : kDefaultCacheSize);
}

// The suffix lets one name have an IPv4 and an IPv6 entry side by side in MapperV6's single index.
std::string V4Key(const std::string& domain) { return domain + ":v4"; }
std::string V6Key(const std::string& domain) { return domain + ":v6"; }

// An eviction also returns one address, so both counters rise together; Delete and Clear do not
// count here.
void CountEviction(const std::shared_ptr<Statistics>& stats) {
  if (!stats) return;
  stats->MappingEvicted.fetch_add(1);
  stats->IPRecycled.fetch_add(1);
}

}  // namespace

// ---- Mapper ----

Mapper::Mapper(std::int64_t cacheSize, std::shared_ptr<Pool> pool, std::shared_ptr<Statistics> stats)
    : maxSize_(std::min<std::size_t>(Capacity(cacheSize), pool->Size())),
      pool_(std::move(pool)),
      stats_(std::move(stats)) {}

std::optional<asio::ip::address_v4> Mapper::Store(const std::string& domain) {
  std::unique_lock lock(mu_);
  if (auto it = domainToIP_.find(domain); it != domainToIP_.end()) {
    updateLRU(domain);
    return it->second;
  }
  // maxSize_ is no larger than the pool, so after the eviction fewer addresses are held than the
  // pool has: with six addresses and a cache of 10000, the limit is 6 and at most 5 are held here.
  if (lru_.size() >= maxSize_) evictOldest();
  // The cursor may come round to an address a live mapping still holds.
  auto ip = pool_->Next([this](const asio::ip::address_v4& a) {
    // Runs while Store holds mu_, so it reads the map itself; calling GetDomain would lock the
    // mutex twice.
    return ipToDomain_.count(a.to_string()) > 0;
  });
  if (!ip) return std::nullopt;
  domainToIP_[domain] = *ip;
  ipToDomain_[ip->to_string()] = domain;
  lru_.push_front(entry{domain, *ip, Clock::now()});
  lruMap_[domain] = lru_.begin();
  return ip;
}

std::optional<asio::ip::address_v4> Mapper::GetIP(const std::string& domain) {
  std::unique_lock lock(mu_);
  auto it = domainToIP_.find(domain);
  if (it == domainToIP_.end()) return std::nullopt;
  updateLRU(domain);
  return it->second;
}

std::optional<std::string> Mapper::GetDomain(const asio::ip::address& ip) {
  const auto v4 = To4(ip);
  if (!v4) return std::nullopt;
  std::unique_lock lock(mu_);
  auto it = ipToDomain_.find(v4->to_string());
  if (it == ipToDomain_.end()) return std::nullopt;
  std::string domain = it->second;
  updateLRU(domain);
  return domain;
}

std::size_t Mapper::Size() const {
  std::shared_lock lock(mu_);
  return domainToIP_.size();
}

void Mapper::updateLRU(const std::string& domain) {
  auto it = lruMap_.find(domain);
  if (it == lruMap_.end()) return;
  // splice relinks the node without copying it, so the iterators kept in lruMap_ stay valid.
  if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
  it->second->timestamp = Clock::now();
}

// The node goes after the maps, because its domain and address are the keys to remove; the address
// is copied first for the release that follows.
void Mapper::erase(std::list<entry>::iterator it) {
  domainToIP_.erase(it->domain);
  ipToDomain_.erase(it->ip.to_string());
  lruMap_.erase(it->domain);
  const asio::ip::address ip(it->ip);
  lru_.erase(it);
  if (pool_->Contains(ip)) pool_->Release(ip);
}

void Mapper::evictOldest() {
  if (lru_.empty()) return;
  erase(std::prev(lru_.end()));
  CountEviction(stats_);
}

void Mapper::Clear() {
  std::unique_lock lock(mu_);
  while (!lru_.empty()) erase(lru_.begin());
}

bool Mapper::Delete(const std::string& domain) {
  std::unique_lock lock(mu_);
  auto it = lruMap_.find(domain);
  if (it == lruMap_.end()) return false;
  // The iterator is passed by value, so it stays good when erase removes the lruMap_ element it
  // came from.
  erase(it->second);
  return true;
}

std::map<std::string, std::uint64_t> Mapper::GetStats() const {
  std::shared_lock lock(mu_);
  return {{"size", domainToIP_.size()},
          {"size_v4", domainToIP_.size()},
          {"size_v6", 0},
          {"max_size", maxSize_}};
}

// ---- MapperV6 ----

namespace {
// The limit covers both families together: an IPv4 pool of six and a cache of 10000, with a larger
// IPv6 pool, give 6 entries in all.
std::size_t CapacityV6(std::int64_t cacheSize, const UnifiedPool& pool) {
  std::size_t cap = Capacity(cacheSize);
  // Evicting the oldest entry may free an address of the other family, so
  // each pool must be able to hold the whole capacity on its own.
  if (pool.poolV4()) cap = std::min<std::size_t>(cap, pool.poolV4()->Size());
  // Compared in 64 bits and narrowed afterwards; the minimum is no larger than cap, so it fits.
  if (pool.poolV6()) cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, pool.poolV6()->Size()));
  return cap;
}
}  // namespace

MapperV6::MapperV6(std::int64_t cacheSize, std::shared_ptr<UnifiedPool> pool,
                   std::shared_ptr<Statistics> stats)
    : maxSize_(CapacityV6(cacheSize, *pool)), pool_(std::move(pool)), stats_(std::move(stats)) {}

std::optional<asio::ip::address_v4> MapperV6::Store(const std::string& domain) {
  std::unique_lock lock(mu_);
  if (auto it = domainToIPv4_.find(domain); it != domainToIPv4_.end()) {
    updateLRU(V4Key(domain));
    return it->second;
  }
  // May drop an entry of either family, whichever is oldest in the shared list.
  if (lru_.size() >= maxSize_) evictOldest();
  auto ip = pool_->NextV4([this](const asio::ip::address_v4& a) {
    return ipv4ToDomain_.count(a.to_string()) > 0;
  });
  if (!ip) return std::nullopt;
  domainToIPv4_[domain] = *ip;
  ipv4ToDomain_[ip->to_string()] = domain;
  // isIPv6 tells erase which address field and which maps belong to the entry; the other address
  // stays at its default.
  lru_.push_front(entryV6{domain, *ip, {}, Clock::now(), false});
  lruMap_[V4Key(domain)] = lru_.begin();
  return ip;
}

std::optional<asio::ip::address_v6> MapperV6::StoreV6(const std::string& domain) {
  std::unique_lock lock(mu_);
  if (auto it = domainToIPv6_.find(domain); it != domainToIPv6_.end()) {
    updateLRU(V6Key(domain));
    return it->second;
  }
  if (lru_.size() >= maxSize_) evictOldest();
  auto ip = pool_->NextV6([this](const asio::ip::address_v6& a) {
    return ipv6ToDomain_.count(a.to_string()) > 0;
  });
  if (!ip) return std::nullopt;
  domainToIPv6_[domain] = *ip;
  ipv6ToDomain_[ip->to_string()] = domain;
  lru_.push_front(entryV6{domain, {}, *ip, Clock::now(), true});
  lruMap_[V6Key(domain)] = lru_.begin();
  return ip;
}

std::optional<asio::ip::address_v4> MapperV6::GetIP(const std::string& domain) {
  std::unique_lock lock(mu_);
  auto it = domainToIPv4_.find(domain);
  if (it == domainToIPv4_.end()) return std::nullopt;
  updateLRU(V4Key(domain));
  return it->second;
}

std::optional<asio::ip::address_v6> MapperV6::GetIPv6(const std::string& domain) {
  std::unique_lock lock(mu_);
  auto it = domainToIPv6_.find(domain);
  if (it == domainToIPv6_.end()) return std::nullopt;
  updateLRU(V6Key(domain));
  return it->second;
}

std::optional<std::string> MapperV6::GetDomain(const asio::ip::address& ip) {
  std::unique_lock lock(mu_);
  if (const auto v4 = To4(ip)) {
    auto it = ipv4ToDomain_.find(v4->to_string());
    if (it == ipv4ToDomain_.end()) return std::nullopt;
    std::string domain = it->second;
    updateLRU(V4Key(domain));
    return domain;
  }
  // to_v6 throws for an IPv4 address, which is why the IPv4 branch comes first.
  auto it = ipv6ToDomain_.find(ip.to_v6().to_string());
  if (it == ipv6ToDomain_.end()) return std::nullopt;
  std::string domain = it->second;
  updateLRU(V6Key(domain));
  return domain;
}

std::size_t MapperV6::Size() const {
  std::shared_lock lock(mu_);
  // A name with both addresses counts twice.
  return domainToIPv4_.size() + domainToIPv6_.size();
}

std::size_t MapperV6::SizeV4() const {
  std::shared_lock lock(mu_);
  return domainToIPv4_.size();
}

std::size_t MapperV6::SizeV6() const {
  std::shared_lock lock(mu_);
  return domainToIPv6_.size();
}

// Takes the suffixed key; a bare domain would not be found and the order would silently stay as it
// was.
void MapperV6::updateLRU(const std::string& key) {
  auto it = lruMap_.find(key);
  if (it == lruMap_.end()) return;
  if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
  it->second->timestamp = Clock::now();
}

void MapperV6::erase(std::list<entryV6>::iterator it) {
  asio::ip::address ip;
  if (it->isIPv6) {
    domainToIPv6_.erase(it->domain);
    ipv6ToDomain_.erase(it->ipv6.to_string());
    lruMap_.erase(V6Key(it->domain));
    ip = it->ipv6;
  } else {
    domainToIPv4_.erase(it->domain);
    ipv4ToDomain_.erase(it->ipv4.to_string());
    lruMap_.erase(V4Key(it->domain));
    ip = it->ipv4;
  }
  lru_.erase(it);
  pool_->Release(ip);
}

void MapperV6::evictOldest() {
  if (lru_.empty()) return;
  erase(std::prev(lru_.end()));
  CountEviction(stats_);
}

void MapperV6::Clear() {
  std::unique_lock lock(mu_);
  while (!lru_.empty()) erase(lru_.begin());
}

bool MapperV6::Delete(const std::string& domain) {
  std::unique_lock lock(mu_);
  bool found = false;
  // Both families are tried, and one found mapping is enough for true.
  for (const auto& key : {V4Key(domain), V6Key(domain)}) {
    auto it = lruMap_.find(key);
    if (it == lruMap_.end()) continue;
    erase(it->second);
    found = true;
  }
  return found;
}

std::map<std::string, std::uint64_t> MapperV6::GetStats() const {
  std::shared_lock lock(mu_);
  // max_size bounds the sum of the two families, not each alone.
  return {{"size", domainToIPv4_.size() + domainToIPv6_.size()},
          {"size_v4", domainToIPv4_.size()},
          {"size_v6", domainToIPv6_.size()},
          {"max_size", maxSize_}};
}

}  // namespace torva::fakedns
