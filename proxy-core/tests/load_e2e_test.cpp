// Load through real programs: thousands of SOCKS5 connections at once ->
// torva-client -> tunnel-server -> an echoing destination in its own
// process, each byte-exact; afterwards both programs are back to the
// descriptors they started with and the client's memory has settled.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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

class LoadE2ETest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadE2ETest, ConcurrentEchoesAreByteExactAndLeaveNothingBehind) {
  const LoadCase& c = GetParam();
  const long fd_limit = RaiseFdLimit();
  EchoProcess echo;  // forked before this process starts any thread
  TunnelServerProcess server(TunnelServerJson(c.transport, kToken));
  TorvaClientProcess client(c.transport, server.addr(), kToken);
  const pid_t client_pid = client.process().pid();
  const pid_t server_pid = server.process().pid();
  auto logs = [&] {
    return "\nclient:\n" + Tail(client.process().Out() + client.process().Err()) + "\nserver:\n" +
           Tail(server.process().Out() + server.process().Err());
  };

  // What either program sets up once per thread is in the baseline.
  const SocksLoadResult warm = WarmUp(client.port(), echo.port(), 64, true);
  ASSERT_EQ(warm.finished, 64) << warm.ErrorsText() << logs();
  const int client_base = SettledFdCount(client_pid);
  const int server_base = SettledFdCount(server_pid);
  ASSERT_GT(client_base, 0);
  ASSERT_GT(server_base, 0);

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
    EXPECT_LE(WaitFdCountAtMost(client_pid, client_base), client_base) << logs();
    EXPECT_LE(WaitFdCountAtMost(server_pid, server_base), server_base) << logs();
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

INSTANTIATE_TEST_SUITE_P(Transports, LoadE2ETest,
                         ::testing::Values(LoadCase{"tcp", 10000}, LoadCase{"h2c", 1000},
                                           LoadCase{"ws", 1000}, LoadCase{"quic", 1000},
                                           LoadCase{"kcp", 1000}),
                         [](const auto& info) { return info.param.transport; });

}  // namespace
