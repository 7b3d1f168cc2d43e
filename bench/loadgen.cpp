#include "loadgen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <mutex>

namespace bench {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Awaiting with this token yields a tuple that starts with the error_code, so a refused or reset
// connection is a value to test and not an exception.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBulkBuffer = 256 * 1024;
const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

using SocketPtr = std::shared_ptr<tcp::socket>;

// Closes the socket when the deadline passes, so that no read or write of
// a stalled peer waits longer than that.
class Watchdog {
 public:
  // The timer runs on the socket's executor, a strand here, so its close does not overlap the
  // coroutine's work on that socket. The handler's copy of the pointer keeps the socket alive
  // until the wait ends.
  Watchdog(const SocketPtr& s, Clock::time_point deadline) : timer_(s->get_executor()) {
    timer_.expires_at(deadline);
    timer_.async_wait([s](error_code ec) {
      if (!ec) s->close(ec);
    });
  }
  // Cancelling ends the wait with an error, on which the handler does not close; so Idle can keep
  // a socket open after its watchdog is gone.
  ~Watchdog() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Connects, and with a proxy does the SOCKS5 greeting and CONNECT; false
// on any failure. `socks_done` is when the proxy's reply arrived.
awaitable<bool> Open(tcp::socket& s, Route r, Clock::time_point* socks_done = nullptr) {
  uint16_t port = r.socks ? r.socks : r.dest;
  auto [ec] = co_await s.async_connect(tcp::endpoint(kLoopback, port), nothrow);
  if (ec) co_return false;
  s.set_option(tcp::no_delay(true), ec);
  if (!r.socks) co_return true;
  const uint8_t hello[] = {5, 1, 0};
  if (auto [e, n] = co_await asio::async_write(s, asio::buffer(hello), nothrow); e) co_return false;
  std::array<uint8_t, 2> method{};
  if (auto [e, n] = co_await asio::async_read(s, asio::buffer(method), nothrow); e) co_return false;
  if (method[0] != 5 || method[1] != 0) co_return false;
  // CONNECT to an IPv4 address, port in network byte order: 8080 is 0x1F90 and goes out as 0x1F,
  // 0x90.
  const uint8_t req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(r.dest >> 8), static_cast<uint8_t>(r.dest)};
  if (auto [e, n] = co_await asio::async_write(s, asio::buffer(req), nothrow); e) co_return false;
  std::array<uint8_t, 4> head{};
  if (auto [e, n] = co_await asio::async_read(s, asio::buffer(head), nothrow); e) co_return false;
  // Taken before the status check, so a refusal sets it too; Latency uses it only after a true
  // result.
  if (socks_done) *socks_done = Clock::now();
  if (head[0] != 5 || head[1] != 0) co_return false;
  // The reply ends with an address and a two-byte port: 4 + 2 for IPv4, 16 + 2 for IPv6. These
  // bytes must be drained, or the caller's next read would take them for the destination's data.
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  std::array<uint8_t, 258> tail{};
  if (head[3] == 3) {
    if (auto [e, n] = co_await asio::async_read(s, asio::buffer(tail.data(), 1), nothrow); e)
      co_return false;
    // A domain name carries its length first, so 9 means 11 more bytes with the port. The largest,
    // 255 + 2 = 257, fits in `tail`.
    rest = tail[0] + 2u;
  }
  if (rest == 0) co_return false;
  if (auto [e, n] = co_await asio::async_read(s, asio::buffer(tail.data(), rest), nothrow); e)
    co_return false;
  co_return true;
}

// Runs `n` coroutines made by `make(i)` and waits for them, at most `limit`.
template <class Make>
bool RunAll(asio::io_context& io, int n, Clock::duration limit, Make make) {
  // Shared with the completion handlers, so the counter outlives this call if one of them comes
  // after the limit.
  auto left = std::make_shared<std::atomic<int>>(n);
  for (int i = 0; i < n; ++i) {
    // One strand per coroutine: it may move between threads, but its steps and its watchdog run
    // one at a time. An exception also counts as finished.
    asio::co_spawn(asio::make_strand(io), make(i), [left](std::exception_ptr) { --*left; });
  }
  auto end = Clock::now() + limit;
  while (*left > 0 && Clock::now() < end) std::this_thread::sleep_for(2ms);
  return *left == 0;
}

// ---- destination ----

awaitable<void> Serve(tcp::socket s) {
  auto sp = std::make_shared<tcp::socket>(std::move(s));
  error_code ec;
  sp->set_option(tcp::no_delay(true), ec);
  char mode = 0;
  Watchdog dog(sp, Clock::now() + 15min);
  if (auto [e, n] = co_await asio::async_read(*sp, asio::buffer(&mode, 1), nothrow); e) co_return;
  if (mode == kModeDownload) {
    std::vector<char> buf(kBulkBuffer, 'x');
    auto end = Clock::now() + 5min;
    while (Clock::now() < end) {
      auto [e, n] = co_await asio::async_write(*sp, asio::buffer(buf), nothrow);
      if (e) break;
    }
  } else if (mode == kModeEcho || mode == kModeKeepAlive || mode == kModePing ||
             mode == kModeFirst) {
    std::array<char, kEchoBytes> buf{};
    const bool echo = mode == kModeEcho || mode == kModeKeepAlive;
    size_t want = echo ? kEchoBytes : 1;
    if (echo) {
      if (auto [e, n] = co_await asio::async_read(*sp, asio::buffer(buf), nothrow); e) co_return;
    }
    if (auto [e, n] = co_await asio::async_write(*sp, asio::buffer(buf.data(), want), nothrow); e)
      co_return;
    // Hold until the client closes.
    while (mode == kModePing || mode == kModeKeepAlive) {
      auto [e, n] = co_await sp->async_read_some(asio::buffer(buf), nothrow);
      if (e) break;
    }
  }
  sp->close(ec);
}

awaitable<void> Accept(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::make_strand(acc.get_executor()), nothrow);
    if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer t(acc.get_executor(), 10ms);
      co_await t.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(s.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

}  // namespace

int RunDestination(uint16_t port, int threads, std::chrono::seconds lifetime) {
  asio::io_context io;
  tcp::acceptor acc(io);
  error_code ec;
  tcp::endpoint ep(kLoopback, port);
  // Each step runs only if the ones before it succeeded, so the first error is the one reported.
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "destination: {}\n", ec.message());
    return 1;
  }
  asio::co_spawn(io, Accept(acc), asio::detached);
  asio::signal_set sig(io, SIGINT, SIGTERM);
  sig.async_wait([&](error_code, int) { io.stop(); });
  asio::steady_timer life(io, lifetime);
  life.async_wait([&](error_code e) {
    if (!e) io.stop();
  });
  fmt::print("destination listening on {}\n", acc.local_endpoint().port());
  // Stdout is fully buffered on a pipe or file, so without the flush a parent waiting for this
  // line would not see it.
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

Generator::Generator(int threads) {
  // The guard comes before the threads, as run() returns at once when the context has no work.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Generator::~Generator() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

BulkResult Generator::Bulk(Route r, int streams, std::chrono::milliseconds warmup,
                           std::chrono::milliseconds measure,
                           const std::function<void(bool)>& on_window) {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> errors{0};
  auto start = Clock::now();
  auto open_at = start + warmup;
  auto end = open_at + measure;
  uint64_t b0 = 0, b1 = 0;
  Clock::time_point t0, t1;
  // The window opens after the warm-up; the streams read on until `end`.
  std::thread sampler([&] {
    std::this_thread::sleep_until(open_at);
    // Clock and counter are read side by side, before the callback, so its own time does not come
    // between them.
    t0 = Clock::now();
    b0 = bytes;
    on_window(true);
    std::this_thread::sleep_until(end);
    t1 = Clock::now();
    b1 = bytes;
    on_window(false);
  });
  RunAll(io_, streams, warmup + measure + 10s, [&](int) -> awaitable<void> {
    auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    // Fires 5 s after the window and about 5 s before RunAll's limit, so a stalled stream ends as
    // an error while RunAll still waits.
    Watchdog dog(s, end + 5s);
    if (!co_await Open(*s, r)) {
      ++errors;
      co_return;
    }
    const char mode = kModeDownload;
    if (auto [e, n] = co_await asio::async_write(*s, asio::buffer(&mode, 1), nothrow); e) {
      ++errors;
      co_return;
    }
    std::vector<char> buf(kBulkBuffer);
    while (Clock::now() < end) {
      auto [e, n] = co_await s->async_read_some(asio::buffer(buf), nothrow);
      if (e) {
        ++errors;
        break;
      }
      bytes += n;
    }
    error_code ec;
    s->close(ec);
  });
  // The sampler writes its times and counts without a lock; the join is what lets this thread read
  // them.
  sampler.join();
  BulkResult res;
  res.bytes = b1 - b0;
  res.seconds = std::chrono::duration<double>(t1 - t0).count();
  res.mib_per_s = res.seconds > 0 ? static_cast<double>(res.bytes) / (1 << 20) / res.seconds : 0;
  res.errors = errors;
  return res;
}

LatencyResult Generator::Latency(Route r, int count, std::chrono::milliseconds limit) {
  LatencyResult res;
  auto end = Clock::now() + limit;
  // A single coroutine, so `res` needs no lock and the attempts do not compete. A failed attempt
  // still uses up one of `count`.
  RunAll(io_, 1, limit + 10s, [&](int) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < count && Clock::now() < end; ++i) {
      auto s = std::make_shared<tcp::socket>(ex);
      Watchdog dog(s, Clock::now() + 5s);
      auto t0 = Clock::now();
      Clock::time_point socks_at = t0;
      bool ok = co_await Open(*s, r, &socks_at);
      char b = kModeFirst;
      if (ok) ok = !std::get<0>(co_await asio::async_write(*s, asio::buffer(&b, 1), nothrow));
      if (ok) ok = !std::get<0>(co_await asio::async_read(*s, asio::buffer(&b, 1), nothrow));
      auto t1 = Clock::now();
      error_code ec;
      s->close(ec);
      if (!ok) {
        ++res.errors;
        continue;
      }
      res.setup_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (r.socks)
        res.socks_us.push_back(std::chrono::duration<double, std::micro>(socks_at - t0).count());
    }
  });
  return res;
}

CpsResult Generator::Cps(Route r, int clients, std::chrono::milliseconds warmup,
                         std::chrono::milliseconds measure, char mode) {
  std::atomic<uint64_t> done{0};
  std::atomic<int> errors{0};
  auto start = Clock::now();
  auto open_at = start + warmup;
  auto end = open_at + measure;
  uint64_t d0 = 0, d1 = 0;
  Clock::time_point t0, t1;
  std::thread sampler([&] {
    std::this_thread::sleep_until(open_at);
    t0 = Clock::now();
    d0 = done;
    std::this_thread::sleep_until(end);
    t1 = Clock::now();
    d1 = done;
  });
  RunAll(io_, clients, warmup + measure + 10s, [&](int) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::array<char, kEchoBytes + 1> out{};
    out.fill('e');
    out[0] = mode;
    std::array<char, kEchoBytes> in{};
    while (Clock::now() < end) {
      auto s = std::make_shared<tcp::socket>(ex);
      Watchdog dog(s, Clock::now() + 5s);
      bool ok = co_await Open(*s, r);
      if (ok) ok = !std::get<0>(co_await asio::async_write(*s, asio::buffer(out), nothrow));
      if (ok) ok = !std::get<0>(co_await asio::async_read(*s, asio::buffer(in), nothrow));
      error_code ec;
      s->close(ec);
      if (ok) {
        ++done;
      } else {
        ++errors;
        asio::steady_timer t(ex, 1ms);  // no hot loop against a failing proxy
        co_await t.async_wait(nothrow);
      }
    }
  });
  sampler.join();
  CpsResult res;
  res.done = d1 - d0;
  double secs = std::chrono::duration<double>(t1 - t0).count();
  res.per_second = secs > 0 ? static_cast<double>(res.done) / secs : 0;
  res.errors = errors;
  return res;
}

int Generator::Idle(Route r, int count, std::chrono::milliseconds limit,
                    const std::function<void()>& measure) {
  std::mutex mu;
  std::vector<SocketPtr> open;
  std::atomic<int> next{0};
  auto end = Clock::now() + limit;
  // 32 openers at a time, as a browser opening many tabs would.
  const int openers = std::min(count, 32);
  RunAll(io_, openers, limit + 10s, [&](int) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // `next` hands out tickets across the openers. A failed ticket is not tried again, so `open`
    // can end up with fewer than `count` sockets.
    while (next++ < count && Clock::now() < end) {
      auto s = std::make_shared<tcp::socket>(ex);
      Watchdog dog(s, std::min(end, Clock::now() + 5s));
      bool ok = co_await Open(*s, r);
      char b = kModePing;
      if (ok) ok = !std::get<0>(co_await asio::async_write(*s, asio::buffer(&b, 1), nothrow));
      if (ok) ok = !std::get<0>(co_await asio::async_read(*s, asio::buffer(&b, 1), nothrow));
      if (ok) {
        std::lock_guard lock(mu);
        open.push_back(s);
      }
    }
  });
  int n;
  {
    std::lock_guard lock(mu);
    n = static_cast<int>(open.size());
  }
  measure();
  std::lock_guard lock(mu);
  for (auto& s : open) {
    // Posted so that the close runs on the socket's strand; the copy in the handler keeps the
    // socket alive after `open` is cleared.
    asio::post(s->get_executor(), [s] {
      error_code ec;
      s->close(ec);
    });
  }
  open.clear();
  return n;
}

// Nearest rank on a sorted copy: p = 0.5 over 4 values gives 0.5 * 3 + 0.5 = 2, the third
// smallest. Empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace bench
