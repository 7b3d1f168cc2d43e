#include "lookup/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "testing/tcp_harness.hpp"

namespace torva::lookup {
namespace {

using namespace std::chrono_literals;
using torva::testing::RunCoro;

// An injected system resolver: names starting with "hang" block until
// Release(), every other name answers 192.0.2.<n> at once.
class FakeResolver {
 public:
  BlockingLookup Function() {
    return [this](const Query& q) {
      {
        std::unique_lock lk(mu_);
        ++calls_[q.host];
        if (q.host.starts_with("hang")) cv_.wait(lk, [&] { return released_; });
      }
      Answer a;
      a.endpoints.push_back({asio::ip::make_address("192.0.2.7"), 80});
      return a;
    };
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Calls(const std::string& host) {
    std::lock_guard lk(mu_);
    return calls_[host];
  }
  // Waits until `host` was asked `n` times in all.
  bool WaitCalls(const std::string& host, int n) {
    for (int i = 0; i < 300; ++i) {
      if (Calls(host) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> calls_;
};

// Starts a lookup on `io` that records its answer and when it came.
struct Probe {
  std::atomic<bool> done{false};
  Answer answer;
  Clock::time_point at;

  void Start(asio::io_context& io, Pool& pool, Query q, TimePoint deadline = {}) {
    asio::co_spawn(
        io,
        [this, &pool, q = std::move(q), deadline]() -> asio::awaitable<void> {
          answer = co_await pool.Lookup(q, deadline);
          at = Clock::now();
          done = true;
        },
        asio::detached);
  }
};

bool WaitDone(const Probe& p, std::chrono::milliseconds limit = 3s) {
  for (auto waited = 0ms; waited < limit; waited += 5ms) {
    if (p.done) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p.done;
}

// One event loop, as a worker of torva-client has: a lookup that hangs does
// not hold up a name that answers at once, nor an IP literal.
TEST(LookupPool, AHangingLookupDelaysNoOtherOnTheSameLoop) {
  FakeResolver fake;
  Pool pool(4, fake.Function());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  Probe hang, fast, literal;
  hang.Start(io, pool, {"hang.test", "80"});
  ASSERT_TRUE(fake.WaitCalls("hang.test", 1));
  const auto start = Clock::now();
  fast.Start(io, pool, {"fast.test", "80"});
  literal.Start(io, pool, {"127.0.0.1", "8080"});
  ASSERT_TRUE(WaitDone(fast));
  ASSERT_TRUE(WaitDone(literal));
  EXPECT_LT(fast.at - start, 1s);
  EXPECT_LT(literal.at - start, 1s);
  EXPECT_FALSE(hang.done);
  EXPECT_FALSE(fast.answer.error);
  EXPECT_EQ(fast.answer.endpoints, (std::vector<Endpoint>{{asio::ip::make_address("192.0.2.7"), 80}}));
  EXPECT_EQ(literal.answer.endpoints,
            (std::vector<Endpoint>{{asio::ip::make_address("127.0.0.1"), 8080}}));
  EXPECT_EQ(fake.Calls("127.0.0.1"), 0);  // literals never reach the resolver

  fake.Release();
  ASSERT_TRUE(WaitDone(hang));
  EXPECT_FALSE(hang.answer.error);
  EXPECT_EQ(pool.Pending(), 0u);
  work.reset();
  loop.join();
}

// The caller stops waiting at its deadline; the stuck thread is left alone
// and its late answer goes nowhere.
TEST(LookupPool, DeadlineEndsTheWaitNotTheLookup) {
  FakeResolver fake;
  Pool pool(2, fake.Function());
  const auto start = Clock::now();
  auto a = RunCoro([&] { return pool.Lookup({"hang.test", "80"}, Clock::now() + 200ms); });
  EXPECT_EQ(a.error, asio::error::timed_out);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(pool.Pending(), 1u);  // still running, for nobody
  fake.Release();
  for (int i = 0; i < 300 && pool.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_EQ(fake.Calls("hang.test"), 1);
}

// Many connections wanting one stuck name hold one thread; the pool never
// grows past its bound, and a queued lookup nobody waits for is dropped.
TEST(LookupPool, SharesALookupAndStaysWithinItsBound) {
  FakeResolver fake;
  Pool pool(2, fake.Function());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  std::vector<std::unique_ptr<Probe>> same;
  for (int i = 0; i < 20; ++i) {
    same.push_back(std::make_unique<Probe>());
    same.back()->Start(io, pool, {"hang-a.test", "443"});
  }
  ASSERT_TRUE(fake.WaitCalls("hang-a.test", 1));
  Probe fast;
  fast.Start(io, pool, {"fast.test", "443"});  // the second thread is free
  ASSERT_TRUE(WaitDone(fast));

  Probe b, c;
  b.Start(io, pool, {"hang-b.test", "443"});
  ASSERT_TRUE(fake.WaitCalls("hang-b.test", 1));
  c.Start(io, pool, {"hang-c.test", "443"}, Clock::now() + 100ms);  // both threads stuck
  ASSERT_TRUE(WaitDone(c));
  EXPECT_EQ(c.answer.error, asio::error::timed_out);
  EXPECT_EQ(pool.Pending(), 2u);  // hang-c left the queue with its only caller

  fake.Release();
  for (auto& p : same) {
    ASSERT_TRUE(WaitDone(*p));
    EXPECT_FALSE(p->answer.error);
    EXPECT_EQ(p->answer.endpoints.size(), 1u);
  }
  ASSERT_TRUE(WaitDone(b));
  EXPECT_EQ(fake.Calls("hang-a.test"), 1);
  EXPECT_EQ(fake.Calls("hang-c.test"), 0);
  work.reset();
  loop.join();
}

// The real resolver answers as Asio's resolver does: /etc/hosts, the same
// error codes, the same order.
TEST(SystemLookup, AnswersAsAsiosResolver) {
  struct Case {
    Query q;
  };
  const Case cases[] = {
      {{"localhost", "80", SocketType::kStream}},
      {{"localhost", "", SocketType::kDatagram}},
      {{"no-such-name.invalid", "443", SocketType::kStream}},
      {{"localhost", "no-such-service-name", SocketType::kStream}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q.host + ":" + c.q.service);
    const Answer a = SystemLookup(c.q);
    boost::system::error_code ec;
    std::vector<Endpoint> want;
    if (c.q.type == SocketType::kStream) {
      asio::ip::tcp::resolver r(io);
      for (const auto& e : r.resolve(c.q.host, c.q.service, asio::ip::resolver_base::flags(), ec)) {
        want.push_back({e.endpoint().address(), e.endpoint().port()});
      }
    } else {
      asio::ip::udp::resolver r(io);
      for (const auto& e : r.resolve(c.q.host, c.q.service, asio::ip::resolver_base::flags(), ec)) {
        want.push_back({e.endpoint().address(), e.endpoint().port()});
      }
    }
    EXPECT_EQ(a.error, ec) << a.error.message() << " / " << ec.message();
    EXPECT_EQ(a.endpoints, want);
  }
  const Answer local = SystemLookup({"localhost", "80"});
  ASSERT_FALSE(local.endpoints.empty());
  EXPECT_TRUE(local.endpoints.front().address.is_loopback());
}

TEST(LiteralAnswer, OnlyLiteralAddressesWithNumericPorts) {
  EXPECT_EQ(LiteralAnswer({"127.0.0.1", "80"})->endpoints,
            (std::vector<Endpoint>{{asio::ip::make_address("127.0.0.1"), 80}}));
  EXPECT_EQ(LiteralAnswer({"::1", ""})->endpoints,
            (std::vector<Endpoint>{{asio::ip::make_address("::1"), 0}}));
  EXPECT_FALSE(LiteralAnswer({"localhost", "80"}));
  EXPECT_FALSE(LiteralAnswer({"127.0.0.1", "http"}));
  EXPECT_FALSE(LiteralAnswer({"127.0.0.1", "70000"}));
}

}  // namespace
}  // namespace torva::lookup
