// Load through real programs: thousands of SOCKS5 connections at once ->
// torva-client -> tunnel-server -> an echoing destination in its own
// process, each byte-exact; afterwards both programs are back to the
// descriptors they started with and the client's memory has settled.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <ostream>
#include <string>

#include "client/tunnel_testing.hpp"
#include "testing/echo_process.hpp"
#include "testing/socks_load.hpp"
#include "testing/torva_client_process.hpp"

namespace {

using torva::client::testing::TunnelServerProcess;
using namespace torva::testing;
using namespace std::chrono_literals;

const char kToken[] = "load-e2e-token-0123456789abcdef0";

// Descriptors each program keeps for itself beyond its baseline at peak.
constexpr int kFdMargin = 64;

struct LoadCase {
  std::string transport;
  int connections;  // in a normal build; fewer under sanitizers
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.transport << " x" << c.connections; }

std::string Tail(const std::string& s, std::size_t n = 4000) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

// The echoing destination, tunnel-server and torva-client of one case.
class LoadE2ETest : public ::testing::TestWithParam<LoadCase> {
 protected:
  std::string logs() {
    return "\nclient:\n" + Tail(client.process().Out() + client.process().Err()) + "\nserver:\n" +
           Tail(server.process().Out() + server.process().Err());
  }
  // The programs' descriptors by kind, now and at the baseline.
  std::string fds(const std::string& client_base, const std::string& server_base) {
    return "\ndescriptors: client " + OpenFdKinds(client_pid) + " (at base " + client_base +
           ")\n             server " + OpenFdKinds(server_pid) + " (at base " + server_base + ")";
  }

  const long fd_limit = RaiseFdLimit();
  EchoProcess echo;  // forked before this process starts any thread
  TunnelServerProcess server{TunnelServerJson(GetParam().transport, kToken)};
  TorvaClientProcess client{GetParam().transport, server.addr(), kToken};
  const pid_t client_pid = client.process().pid();
  const pid_t server_pid = server.process().pid();
};

TEST_P(LoadE2ETest, ConcurrentEchoesAreByteExactAndLeaveNothingBehind) {
  const LoadCase& c = GetParam();

  // What either program sets up once per thread is in the baseline.
  const SocksLoadResult warm = WarmUp(client.port(), echo.port(), 64, true);
  ASSERT_EQ(warm.finished, 64) << warm.ErrorsText() << logs();
  const int client_base = SettledFdCount(client_pid);
  const int server_base = SettledFdCount(server_pid);
  ASSERT_GT(client_base, 0);
  ASSERT_GT(server_base, 0);
  const std::string client_kinds = OpenFdKinds(client_pid), server_kinds = OpenFdKinds(server_pid);

  // Two descriptors per connection in each program (tcp: the SOCKS or
  // destination side and the tunnel side), within the per-process limit.
  const int count = static_cast<int>(std::min<long>(
      c.connections / SanitizerLoadDivisor(),
      (fd_limit - std::max(client_base, server_base) - kFdMargin) / 2));
  ASSERT_GT(count, 0) << "descriptor limit " << fd_limit;
  fmt::print("[ load     ] {}: {} concurrent connections (descriptor limit {}, baseline client {} "
             "server {})\n",
             c.transport, count, fd_limit, client_base, server_base);

  SocksLoadOptions o;
  o.socks_port = client.port();
  o.target_port = echo.port();
  o.connections = count;
  o.far_end_close = true;
  o.limit = 60s;
  o.seed = 11;
  constexpr int kWaves = 3;
  long rss_after[kWaves] = {};
  for (int wave = 0; wave < kWaves; ++wave) {
    int client_peak = 0;
    long rss_peak = 0;
    o.at_peak = [&] {
      client_peak = OpenFdCount(client_pid);
      rss_peak = RssKiB(client_pid);
    };
    SocksLoadResult r = RunSocksLoad(o);
    fmt::print("[ load     ] {} wave {}: {} verified in {} ms, client at peak {} fds {} KiB\n",
               c.transport, wave + 1, r.verified, r.elapsed.count(), client_peak, rss_peak);
    ASSERT_EQ(r.verified, count) << r.ErrorsText() << logs();
    EXPECT_EQ(r.finished, count) << r.ErrorsText() << logs();
    // All were open at once: at least the SOCKS side of each.
    EXPECT_GE(client_peak, client_base + count);
    EXPECT_LE(WaitFdCountAtMost(client_pid, client_base), client_base)
        << fds(client_kinds, server_kinds) << logs();
    EXPECT_LE(WaitFdCountAtMost(server_pid, server_base), server_base)
        << fds(client_kinds, server_kinds) << logs();
    rss_after[wave] = RssKiB(client_pid);
  }
  fmt::print("[ load     ] {} client RSS after each wave: {} KiB, {} KiB, {} KiB\n", c.transport,
             rss_after[0], rss_after[1], rss_after[2]);
  if (SanitizerLoadDivisor() == 1) {
    // The allocator's share of fragments still grows over the first waves,
    // by less each time; what a wave itself kept (its connections' state)
    // would come back in full with every wave.
    EXPECT_LE(rss_after[2] - rss_after[1], rss_after[1] / 10 + 8 * 1024)
        << "after each wave: " << rss_after[0] << " " << rss_after[1] << " " << rss_after[2]
        << " KiB";
  }
  EXPECT_TRUE(client.process().Running()) << logs();
  EXPECT_TRUE(server.process().Running()) << logs();
  EXPECT_FALSE(HasSanitizerReport(client.process().Err())) << client.process().Err();
  EXPECT_FALSE(HasSanitizerReport(server.process().Err())) << server.process().Err();
}

// Applications that close first against a destination that closes only at
// the end of the stream, as a browser and a server with kept-alive
// connections do. The tunnel does not pass the application's end on, so
// the client must let such tunnels go by itself: its descriptors stay
// within a small multiple of the concurrency and come back afterwards, and
// the server's too, once it has learnt that the tunnels are gone.
TEST_P(LoadE2ETest, ApplicationsClosingFirstLeaveBoundedDescriptors) {
  const LoadCase& c = GetParam();
  const SocksLoadResult warm = WarmUp(client.port(), echo.port(), 64, true);
  ASSERT_EQ(warm.finished, 64) << warm.ErrorsText() << logs();
  const int client_base = SettledFdCount(client_pid);
  const int server_base = SettledFdCount(server_pid);
  const int client_sockets = OpenSocketCount(client_pid);
  const int server_sockets = OpenSocketCount(server_pid);
  const std::string client_kinds = OpenFdKinds(client_pid), server_kinds = OpenFdKinds(server_pid);

  constexpr int kClients = 64;
  // Per connection at most the application's socket and the tunnel's, for
  // the running ones and for as many again whose application has ended.
  constexpr int kBound = 6 * kClients;
  std::atomic<bool> stop{false};
  int client_peak = 0, server_peak = 0;
  std::thread sampler([&] {
    while (!stop) {
      client_peak = std::max(client_peak, OpenFdCount(client_pid));
      server_peak = std::max(server_peak, OpenFdCount(server_pid));
      std::this_thread::sleep_for(10ms);
    }
  });
  SocksChurnOptions o;
  o.socks_port = client.port();
  o.target_port = echo.port();
  o.clients = kClients;
  o.per_client = std::max(10, 100 / SanitizerLoadDivisor());
  o.limit = 60s;
  SocksChurnResult r = RunSocksChurn(o);
  stop = true;
  sampler.join();
  fmt::print("[ load     ] {}: {} connections closed first in {} ms, peak fds client {} (base {}) "
             "server {} (base {})\n",
             c.transport, r.done, r.elapsed.count(), client_peak, client_base, server_peak,
             server_base);
  EXPECT_EQ(r.done, o.clients * o.per_client) << r.ErrorsText() << logs();
  EXPECT_EQ(r.failed, 0) << r.ErrorsText();
  EXPECT_LE(client_peak, client_base + kBound);
  // The server lets a tunnel go once the destination has answered the end
  // passed on to it, a little later than the client, so it gets more room.
  // KCP carries no close: there the server finds a closed conversation only
  // when its window probes go unanswered, a few seconds later, so at this
  // rate it holds many more for a while; it must still let them all go.
  if (c.transport != "kcp") {
    EXPECT_LE(server_peak, server_base + 8 * kClients);
  }
  // What the connections held are sockets; the pipes a thread keeps for
  // splicing are a small pool that may have grown with what was in flight
  // at once on it, so only the sockets must be back to their baseline.
  EXPECT_LE(WaitSocketCountAtMost(client_pid, client_sockets, 10s), client_sockets)
      << fds(client_kinds, server_kinds) << logs();
  EXPECT_LE(WaitSocketCountAtMost(server_pid, server_sockets, 20s), server_sockets)
      << fds(client_kinds, server_kinds) << logs();
  EXPECT_TRUE(client.process().Running());
  EXPECT_TRUE(server.process().Running());
  EXPECT_FALSE(HasSanitizerReport(client.process().Err())) << client.process().Err();
  EXPECT_FALSE(HasSanitizerReport(server.process().Err())) << server.process().Err();
}

INSTANTIATE_TEST_SUITE_P(Transports, LoadE2ETest,
                         ::testing::Values(LoadCase{"tcp", 10000}, LoadCase{"h2c", 1000},
                                           LoadCase{"ws", 1000}, LoadCase{"quic", 1000},
                                           LoadCase{"kcp", 1000}),
                         [](const auto& info) { return info.param.transport; });

}  // namespace
