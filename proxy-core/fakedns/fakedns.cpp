/*
 * Runs the life of the fake-DNS service and answers its lookups. Start builds the pools and a
 * mapper into a fresh State, publishes it, then binds the DNS server and starts the statistics
 * task; Stop lowers running_ and then ends the task and the server. Lookups copy the State pointer
 * under mu_ and work on that copy, so a Start going on beside them does not pull the pools away.
 * The counters in stats_ belong to the service, not to a run, and carry on across restarts.
 */
#include "fakedns/fakedns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakedns/server.hpp"

namespace torva::fakedns {

// Writes the statistics line every period while its run lasts; Stop ends it
// at once, and no line is written after Stop has returned.
class StatsTicker : public std::enable_shared_from_this<StatsTicker> {
 public:
  StatsTicker(asio::any_io_executor ex, std::chrono::steady_clock::duration period,
              std::weak_ptr<FakeDNS> service, const logger::Logger& logger)
      : strand_(asio::make_strand(ex)),
        timer_(strand_),
        period_(period),
        service_(std::move(service)),
        logger_(&logger) {}

  // The coroutine holds a shared pointer to its ticker, so the strand and timer outlive
  // FakeDNS::Stop, which drops its own pointer right away.
  void Start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  void Stop() {
    {
      // run tests stopped_ and writes its line under this same mutex, so taking it waits for a
      // line in progress and bars the next one.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    // The timer is not thread-safe and is used on the strand, so the cancel is posted there; self
    // keeps the ticker alive until it runs.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::awaitable<void> run(std::shared_ptr<StatsTicker> self) {
    for (;;) {
      timer_.expires_after(period_);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancelled wait arrives here like an expired one, because as_tuple returns the error
      // instead of throwing; stopped_ tells the two apart.
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      auto service = service_.lock();
      if (!service) co_return;
      logger_->Debug("{}", service->StatsLine());
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::weak_ptr<FakeDNS> service_;
  const logger::Logger* logger_;
  std::mutex mu_;
  bool stopped_ = false;
};

std::string ListenAddress(const config::FakeDNSConfig& cfg) {
  if (cfg.ListenAddr.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", cfg.ListenAddr, cfg.ListenPort);
  }
  return fmt::format("{}:{}", cfg.ListenAddr, cfg.ListenPort);
}

FakeDNS::FakeDNS(config::FakeDNSConfig cfg, const logger::Logger& logger,
                 asio::any_io_executor executor)
    : config_(std::move(cfg)), logger_(&logger), executor_(std::move(executor)) {}

// The object must be held by a shared_ptr, since Start hands weak_from_this to the server and the
// ticker; the private constructor rules out make_shared.
std::shared_ptr<FakeDNS> FakeDNS::New(std::optional<config::FakeDNSConfig> settings,
                                      const logger::Logger& logger, asio::any_io_executor executor) {
  if (!settings) {
    settings = config::GetDefaultFakeDNSConfig();
    settings->Enabled = true;
    settings->IPv6Pool.clear();
  }
  return std::shared_ptr<FakeDNS>(new FakeDNS(std::move(*settings), logger, std::move(executor)));
}

FakeDNS::~FakeDNS() {
  if (ticker_) ticker_->Stop();
  if (server_) server_->Close();
}

std::shared_ptr<const FakeDNS::State> FakeDNS::state() const {
  std::shared_lock lock(mu_);
  return state_;
}

Result<void> FakeDNS::Start(const std::string& listenAddr) {
  std::lock_guard life(lifecycle_);
  if (running_.load()) return Error("FakeDNS already running");

  auto st = std::make_shared<State>();
  if (!config_.IPv6Pool.empty()) {
    auto u = UnifiedPool::NewUnifiedPool(config_.IPPool, config_.IPv6Pool, config_.PreferIPv6);
    if (!u) return Error::Wrap("创建统一IP池失败: {}", u.error());
    st->unifiedPool = std::move(*u);
    st->supportsV6 = true;
    // Shares the IPv4 half of the unified pool, so Stats reports IPv4 use in both modes.
    st->pool = st->unifiedPool->poolV4();
    st->mapper = std::make_shared<MapperV6>(config_.CacheSize, st->unifiedPool, stats_);
  } else {
    auto p = Pool::NewPool(config_.IPPool);
    if (!p) return Error::Wrap("创建IPv4池失败: {}", p.error());
    st->pool = std::move(*p);
    st->mapper = std::make_shared<Mapper>(config_.CacheSize, st->pool, stats_);
  }
  {
    // State and flag are up before the server binds, because a query can arrive as soon as the
    // socket is open and lookups answer nothing while running_ is false.
    std::unique_lock lock(mu_);
    state_ = st;
    running_.store(true);
  }
  auto server = std::make_shared<DNSServer>(weak_from_this(), *logger_, executor_);
  if (auto r = server->Start(listenAddr); !r) {
    std::unique_lock lock(mu_);
    // Allocate and GetDomain test the flag before state_, so they go back to answering nothing;
    // server_ is still unset.
    running_.store(false);
    return r.error();
  }
  server_ = std::move(server);
  logger_->Info("FakeDNS服务启动: {}", listenAddr);
  // A ticker cannot be restarted once stopped_ is set, so each start makes a new one, which is
  // also when a changed statsPeriod_ is picked up.
  ticker_ = std::make_shared<StatsTicker>(executor_, statsPeriod_, weak_from_this(), *logger_);
  ticker_->Start();
  return Ok();
}

Result<void> FakeDNS::Stop() {
  std::lock_guard life(lifecycle_);
  if (!running_.load()) return Ok();
  {
    std::unique_lock lock(mu_);
    running_.store(false);
  }
  if (ticker_) {
    ticker_->Stop();
    ticker_.reset();
  }
  // Moved out beforehand, so server_ is empty even when stopping fails and the next Start can put
  // a new server there.
  auto server = std::move(server_);
  if (server) {
    if (auto r = server->Stop(); !r) {
      logger_->Error("停止DNS服务器失败: {}", r.error());
      return Ok();
    }
  }
  logger_->Info("FakeDNS服务已停止");
  return Ok();
}

// Looks the name up and stores it on a miss. Two threads asking for the same new name may both
// count a miss, but Store checks again under its own lock and returns the mapping the first one
// made.
std::optional<asio::ip::address_v4> FakeDNS::Allocate(const std::string& domain) {
  if (!running_.load()) return std::nullopt;
  std::string name = domain;
  // Drops one trailing dot, so "example.com." and "example.com" share a mapping.
  if (!name.empty() && name.back() == '.') name.pop_back();
  auto st = state();
  if (!st) return std::nullopt;
  if (auto ip = st->mapper->GetIP(name)) {
    stats_->MappingHits.fetch_add(1);
    return ip;
  }
  stats_->MappingMisses.fetch_add(1);
  auto ip = st->mapper->Store(name);
  if (ip) {
    logger_->Debug("FakeDNS: 分配 {} -> {}", name, ip->to_string());
  } else {
    logger_->Warn("无法为域名 {} 分配IP", name);
  }
  return ip;
}

std::optional<asio::ip::address_v6> FakeDNS::AllocateV6(const std::string& domain) {
  if (!running_.load()) return std::nullopt;
  auto st = state();
  if (!st || !st->supportsV6) return std::nullopt;
  std::string name = domain;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (auto ip = st->mapper->GetIPv6(name)) {
    stats_->MappingHits.fetch_add(1);
    return ip;
  }
  stats_->MappingMisses.fetch_add(1);
  auto ip = st->mapper->StoreV6(name);
  if (ip) {
    logger_->Debug("FakeDNS(IPv6): 分配 {} -> {}", name, ip->to_string());
  } else {
    logger_->Warn("无法为域名 {} 分配IPv6地址", name);
  }
  return ip;
}

// Addresses outside the pools return before the counters are touched, so ordinary traffic does not
// lower the hit rate.
std::optional<std::string> FakeDNS::GetDomain(const asio::ip::address& ip) {
  if (!running_.load()) return std::nullopt;
  auto st = state();
  if (!st) return std::nullopt;
  const bool inPool = st->unifiedPool ? st->unifiedPool->Contains(ip)
                                      : (st->pool && st->pool->Contains(ip));
  if (!inPool) return std::nullopt;
  auto domain = st->mapper->GetDomain(ip);
  (domain ? stats_->MappingHits : stats_->MappingMisses).fetch_add(1);
  return domain;
}

// Pool membership decides, not a mapping: an address in the pool that no name holds is still fake.
bool FakeDNS::IsFakeIP(const asio::ip::address& ip) {
  if (!running_.load()) return false;
  auto st = state();
  if (!st) return false;
  if (st->unifiedPool) return st->unifiedPool->Contains(ip);
  return st->pool && st->pool->Contains(ip);
}

bool FakeDNS::SupportsIPv6() {
  auto st = state();
  return st && st->supportsV6;
}

nlohmann::json FakeDNS::Stats() const {
  auto st = state();
  nlohmann::json j = nlohmann::json::object();
  const std::uint64_t hits = stats_->MappingHits.load();
  const std::uint64_t misses = stats_->MappingMisses.load();
  j["dns_queries"] = stats_->DNSQueries.load();
  j["dns_responses"] = stats_->DNSResponses.load();
  j["dns_errors"] = stats_->DNSErrors.load();
  j["mapping_hits"] = hits;
  j["mapping_misses"] = misses;
  j["mapping_evicted"] = stats_->MappingEvicted.load();
  j["ip_recycled"] = stats_->IPRecycled.load();
  if (st && st->mapper) j["mapping_total"] = static_cast<std::int64_t>(st->mapper->Size());
  if (st && st->pool) {
    j["ip_allocated"] = static_cast<std::int64_t>(st->pool->Allocated());
    j["ip_available"] = st->pool->Available();
  }
  // Left out before the first lookup, which avoids dividing zero by zero; 2 hits and 2 misses give
  // 50.0.
  if (hits + misses > 0) {
    j["hit_rate"] = static_cast<double>(hits) / static_cast<double>(hits + misses) * 100.0;
  }
  return j;
}

std::string FakeDNS::StatsLine() const {
  const nlohmann::json s = Stats();
  // Values the table leaves out print as zero.
  const std::int64_t total = s.value("mapping_total", std::int64_t{0});
  const double hitRate = s.value("hit_rate", 0.0);
  double poolUse = 0.0;
  if (s.contains("ip_allocated") && s.contains("ip_available")) {
    const double allocated = s["ip_allocated"].get<double>();
    // The whole is what is free plus what is taken: 3 allocated and 3 available give 50.0%.
    const double all = s["ip_available"].get<double>() + allocated;
    if (all > 0) poolUse = allocated / all * 100.0;
  }
  return fmt::format("FakeDNS统计: 映射={}, 命中率={:.1f}%, 池使用={:.1f}%", total, hitRate, poolUse);
}

std::optional<asio::ip::udp::endpoint> FakeDNS::LocalEndpoint() const {
  std::lock_guard life(lifecycle_);
  if (!server_) return std::nullopt;
  return server_->LocalEndpoint();
}

}  // namespace torva::fakedns
