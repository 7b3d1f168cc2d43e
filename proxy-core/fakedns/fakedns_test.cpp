/*
 * Runs the service against real loopback sockets, with an io_context on two threads as its
 * executor. A start on port 0 lets the kernel pick a port, which LocalEndpoint reads back, so runs
 * do not collide. Captured log lines and the counters from Stats serve as evidence besides the
 * returned addresses. ReusePortSocket plays a second program on the same port, and the last two
 * tests check free functions without a service.
 */
#include "fakedns/fakedns.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "fakedns/server.hpp"
#include "testing/dns_client.hpp"
#include "testing/route_support.hpp"

namespace torva::fakedns {
namespace {

using namespace std::chrono_literals;
using testing::RouteLogCapture;

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

config::FakeDNSConfig Settings(std::string v6pool = "") {
  config::FakeDNSConfig c = config::GetDefaultFakeDNSConfig();
  c.Enabled = true;
  c.IPv6Pool = std::move(v6pool);
  return c;
}

// The service's executor runs on two threads of its own.
struct FakeDNSTest : ::testing::Test {
  asio::io_context io;
  // Without the guard, run() would return at once for want of work and the threads would be gone
  // before a test starts the service.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  RouteLogCapture log;

  FakeDNSTest() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~FakeDNSTest() override {
    // The threads use io, so they are joined here, before the members are destroyed; stop makes
    // run() return even with waits still pending.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<FakeDNS> Started(config::FakeDNSConfig cfg = Settings()) {
    auto f = FakeDNS::New(std::move(cfg), log.logger(), io.get_executor());
    auto r = f->Start("127.0.0.1:0");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return f;
  }
  static int Port(const FakeDNS& f) { return f.LocalEndpoint()->port(); }
};

// A UDP socket on 127.0.0.1 with SO_REUSEPORT; port 0 picks one.
struct ReusePortSocket {
  int fd = -1;
  int port = 0;
  bool bound = false;
  explicit ReusePortSocket(int want) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(want));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ReusePortSocket() { close(fd); }
};

TEST_F(FakeDNSTest, AllocateMapsBackAndCounts) {
  auto f = Started();
  EXPECT_TRUE(log.Has("[INFO] FakeDNS服务启动: 127.0.0.1:0"));
  auto ip = f->Allocate("example.com.");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->to_string(), "198.18.0.1");
  EXPECT_TRUE(log.Has("[DEBUG] FakeDNS: 分配 example.com -> 198.18.0.1"));
  EXPECT_EQ(f->Allocate("example.com"), ip);
  EXPECT_EQ(f->GetDomain(A("198.18.0.1")), "example.com");
  EXPECT_FALSE(f->GetDomain(A("198.18.0.9")));  // in the pool, unmapped: a miss
  EXPECT_FALSE(f->GetDomain(A("8.8.8.8")));     // outside: not counted
  EXPECT_TRUE(f->IsFakeIP(A("198.18.0.9")));
  EXPECT_FALSE(f->IsFakeIP(A("8.8.8.8")));
  EXPECT_FALSE(f->SupportsIPv6());
  EXPECT_FALSE(f->AllocateV6("example.com"));
  auto s = f->Stats();
  EXPECT_EQ(s["mapping_hits"], 2u);
  EXPECT_EQ(s["mapping_misses"], 2u);
  EXPECT_EQ(s["hit_rate"].get<double>(), 50.0);
  EXPECT_EQ(s["mapping_total"], 1);
  EXPECT_EQ(s["ip_allocated"], 1);
  EXPECT_EQ(s["ip_available"], 65533);
}

TEST_F(FakeDNSTest, StoppedServiceAnswersNothing) {
  auto f = Started();
  f->Allocate("a.example");
  EXPECT_TRUE(f->Stop().ok());
  EXPECT_TRUE(log.Has("[INFO] FakeDNS服务已停止"));
  EXPECT_FALSE(f->IsRunning());
  EXPECT_FALSE(f->Allocate("a.example"));
  EXPECT_FALSE(f->GetDomain(A("198.18.0.1")));
  EXPECT_FALSE(f->IsFakeIP(A("198.18.0.1")));
  log.Clear();
  EXPECT_TRUE(f->Stop().ok());  // a second Stop does nothing
  EXPECT_TRUE(log.Lines().empty());
  // A new start begins afresh.
  ASSERT_TRUE(f->Start("127.0.0.1:0").ok());
  // The new run has a new pool, whose cursor is back at the first address, and none of the old
  // mappings.
  EXPECT_EQ(f->Allocate("b.example")->to_string(), "198.18.0.1");
  EXPECT_FALSE(f->GetDomain(A("198.18.0.2")));
}

TEST_F(FakeDNSTest, StartTwiceAndBadPools) {
  auto f = Started();
  auto again = f->Start("127.0.0.1:0");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "FakeDNS already running");

  struct Case {
    std::string v4, v6, error;
  };
  // The outer prefix comes from Start and the rest from the pool. The second case has a good IPv4
  // range, so it is the IPv6 half that fails.
  const Case cases[] = {
      {"x", "", "创建IPv4池失败: 解析CIDR失败: invalid CIDR address: x"},
      {"198.18.0.0/16", "bad", "创建统一IP池失败: 创建IPv6池失败: 解析IPv6 CIDR失败: invalid CIDR address: bad"},
      {"198.18.0.0/31", "", "创建IPv4池失败: IPv4地址池太小: 198.18.0.0/31"},
  };
  for (const auto& c : cases) {
    auto cfg = Settings(c.v6);
    cfg.IPPool = c.v4;
    auto g = FakeDNS::New(cfg, log.logger(), io.get_executor());
    auto r = g->Start("127.0.0.1:0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(g->IsRunning());
  }
}

TEST_F(FakeDNSTest, BindFailureFailsTheStart) {
  // The port is held by a socket that allows sharing; ours does not.
  ReusePortSocket other(0);
  ASSERT_TRUE(other.bound);
  auto f = FakeDNS::New(Settings(), log.logger(), io.get_executor());
  auto r = f->Start("127.0.0.1:" + std::to_string(other.port));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("bind"), std::string::npos) << r.error().message();
  EXPECT_FALSE(f->IsRunning());
  // Start raises running_ before it binds, so this checks that the failure lowered it again.
  EXPECT_FALSE(f->Allocate("a.example"));
  EXPECT_TRUE(f->Stop().ok());

  // A failed start leaves the object usable for another try; 70000 is above 65535 and is turned
  // down as a port number.
  auto bad = f->Start("127.0.0.1:70000");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "listen udp 127.0.0.1:70000: invalid port");
}

TEST_F(FakeDNSTest, NoOtherSocketMayShareThePort) {
  auto f = Started();
  // Sharing needs SO_REUSEPORT on both sockets, so the kernel refuses this one as long as the
  // server has not set it.
  ReusePortSocket thief(Port(*f));
  EXPECT_FALSE(thief.bound);
}

TEST_F(FakeDNSTest, StopFreesThePort) {
  auto f = Started();
  const int port = Port(*f);
  ASSERT_TRUE(f->Stop().ok());
  EXPECT_FALSE(f->LocalEndpoint());
  ASSERT_TRUE(f->Start("127.0.0.1:" + std::to_string(port)).ok());
  EXPECT_EQ(Port(*f), port);
}

TEST_F(FakeDNSTest, StatisticsLineEveryPeriodUntilStop) {
  auto f = FakeDNS::New(Settings(), log.logger(), io.get_executor());
  EXPECT_EQ(f->StatsLine(), "FakeDNS统计: 映射=0, 命中率=0.0%, 池使用=0.0%");
  // Must come before Start, which reads the period when it makes the ticker.
  f->SetStatsPeriod(20ms);
  ASSERT_TRUE(f->Start("127.0.0.1:0").ok());
  EXPECT_FALSE(f->Stats().contains("hit_rate"));
  f->Allocate("a.example");
  f->Allocate("b.example");
  f->Allocate("a.example");
  // Two misses and one hit give 1/3, or 33.3%; two of 65534 addresses are about 0.003% and print
  // as 0.0%.
  const std::string line = "[DEBUG] FakeDNS统计: 映射=2, 命中率=33.3%, 池使用=0.0%";
  // Polls for up to about a second (200 times 5 ms) instead of relying on one fixed sleep.
  for (int i = 0; i < 200 && log.Matching("FakeDNS统计").empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(log.Matching("FakeDNS统计").empty());
  EXPECT_EQ(log.Matching("FakeDNS统计").front(), line);
  ASSERT_TRUE(f->Stop().ok());
  const auto count = log.Matching("FakeDNS统计").size();
  // Four periods of 20 ms, enough for a ticker still alive to write again.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(log.Matching("FakeDNS统计").size(), count);
}

TEST_F(FakeDNSTest, PoolUseOnTheStatisticsLine) {
  auto cfg = Settings();
  cfg.IPPool = "10.0.0.0/29";  // six addresses
  auto f = Started(cfg);
  // Three new names are three misses, so the hit rate is 0, and 3 of 6 addresses are in use.
  for (const char* d : {"a", "b", "c"}) f->Allocate(d);
  EXPECT_EQ(f->StatsLine(), "FakeDNS统计: 映射=3, 命中率=0.0%, 池使用=50.0%");
}

TEST_F(FakeDNSTest, IPv6Pool) {
  auto f = Started(Settings("fc00::/64"));
  EXPECT_TRUE(f->SupportsIPv6());
  auto v6 = f->AllocateV6("example.com");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(f->IsFakeIP(asio::ip::address(*v6)));
  EXPECT_EQ(f->GetDomain(asio::ip::address(*v6)), "example.com");
  EXPECT_EQ(f->Allocate("example.com")->to_string(), "198.18.0.1");
  // One name, but its IPv4 and IPv6 addresses are separate mappings and count as two.
  EXPECT_EQ(f->Stats()["mapping_total"], 2);
  EXPECT_TRUE(log.Has("[DEBUG] FakeDNS(IPv6): 分配 example.com -> " + v6->to_string()));
}

TEST_F(FakeDNSTest, ConcurrentStartStopAndLookups) {
  auto f = FakeDNS::New(Settings(), log.logger(), io.get_executor());
  std::atomic<bool> done{false};
  std::thread user([&] {
    for (int i = 0; !done; ++i) {
      f->Allocate("n" + std::to_string(i % 50));
      f->GetDomain(A("198.18.0.3"));
      f->IsFakeIP(A("198.18.0.3"));
      (void)f->Stats();
    }
  });
  std::vector<std::thread> flippers;
  std::atomic<int> started{0};
  for (int t = 0; t < 3; ++t) {
    flippers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (f->Start("127.0.0.1:0").ok()) started++;
        (void)f->Stop();
      }
    });
  }
  for (auto& t : flippers) t.join();
  done = true;
  user.join();
  // Sixty starts are tried. A start fails while the service runs, yet a thread calls Stop after
  // its attempt, so one run can see at most one attempt from each of the three threads: 60 / 3 =
  // 20 successes at least.
  EXPECT_GE(started.load(), 20);
  EXPECT_FALSE(f->IsRunning());
}

TEST(ExtractIPFromPTR, Names) {
  EXPECT_EQ(extractIPFromPTR("1.0.18.198.in-addr.arpa.")->to_string(), "198.18.0.1");
  EXPECT_EQ(extractIPFromPTR("1.0.18.198.in-addr.arpa")->to_string(), "198.18.0.1");
  // Refused are an upper-case suffix, too few or too many numbers, a label that is no number, no
  // labels, an IPv6 name and an empty string.
  for (const char* bad : {"1.0.18.198.IN-ADDR.ARPA.", "0.18.198.in-addr.arpa.", "5.1.0.18.198.in-addr.arpa.",
                          "x.0.18.198.in-addr.arpa.", ".in-addr.arpa", "1.0.0.0.0.0.0.0.ip6.arpa.", ""}) {
    EXPECT_FALSE(extractIPFromPTR(bad)) << bad;
  }
}

TEST(ListenAddress, JoinsHostAndPort) {
  auto c = config::GetDefaultFakeDNSConfig();
  EXPECT_EQ(ListenAddress(c), "127.0.0.1:5356");
  c.ListenAddr = "::1";
  c.ListenPort = 53;
  EXPECT_EQ(ListenAddress(c), "[::1]:53");
}

}  // namespace
}  // namespace torva::fakedns
