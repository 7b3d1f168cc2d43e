// Faults around real programs: the tunnel server dies mid-transfer or stays
// silent, the destination resets, the client is stopped under load. Every
// SOCKS connection ends in bounded time and the client keeps serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/tunnel_testing.hpp"
#include "testing/echo_process.hpp"
#include "testing/http_file_server.hpp"
#include "testing/socks_load.hpp"
#include "testing/socks_net.hpp"
#include "testing/torva_client_process.hpp"

namespace {

using torva::client::testing::TunnelServerProcess;
using namespace torva::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kToken[] = "fault-e2e-token-0123456789abcdef";

// Keeps failure messages readable: a text of 5000 bytes becomes "..." and its last 4000, while one
// of 4000 or fewer stays whole.
std::string Tail(const std::string& s, std::size_t n = 4000) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

// Error output comes last, so when the text is cut, standard output is what gets dropped first.
std::string Logs(Process& p) { return Tail(p.Out() + p.Err()); }

// Common settings: 16 to 64 KiB and a limit of 30 s. Tests then change single fields, such as
// until_closed, at_peak or limit.
SocksLoadOptions Load(int socks_port, int target_port, int connections) {
  SocksLoadOptions o;
  o.socks_port = socks_port;
  o.target_port = target_port;
  o.connections = connections;
  o.min_bytes = 16 * 1024;
  o.max_bytes = 64 * 1024;
  o.limit = 30s;
  return o;
}

// The parameter is the transport's name, passed on to both the server and the client
// configuration.
class ServerKilledE2ETest : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerKilledE2ETest, EveryConnectionEndsAndTheClientRecovers) {
  const std::string transport = GetParam();
  EchoProcess echo;
  // Below the automatic range, so no socket of a test running alongside is
  // handed the port while the killed server's stands empty.
  const std::string server_addr = fmt::format("127.0.0.1:{}", FreeTcpPort());
  auto server = std::make_unique<TunnelServerProcess>(
      TunnelServerJson(transport, kToken, "{}", server_addr));
  TorvaClientProcess client(transport, server_addr, kToken);
  const SocksLoadResult warm = WarmUp(client.port(), echo.port());
  ASSERT_EQ(warm.finished, 64) << warm.ErrorsText() << Logs(client.process());
  const int client_base = SettledFdCount(client.process().pid());

  constexpr int kConnections = 50;
  SocksLoadOptions o = Load(client.port(), echo.port(), kConnections);
  o.until_closed = true;  // still echoing when the server dies
  o.at_peak = [&] { server->process().Signal(SIGKILL); };
  SocksLoadResult r = RunSocksLoad(o);
  ASSERT_EQ(r.verified, kConnections) << r.ErrorsText() << Logs(client.process());
  EXPECT_EQ(r.ended, kConnections) << r.ErrorsText() << Logs(client.process());
  EXPECT_LT(r.last_end_after_peak, 5s);
  EXPECT_EQ(r.errors.count("ended before the peak"), 0u) << r.ErrorsText();
  EXPECT_EQ(server->process().Wait(5s).signal, SIGKILL);
  EXPECT_LE(WaitFdCountAtMost(client.process().pid(), client_base), client_base)
      << Logs(client.process());

  // A new server on the same address: new connections go through again.
  server.reset();
  server = std::make_unique<TunnelServerProcess>(
      TunnelServerJson(transport, kToken, "{}", server_addr));
  SocksLoadResult again = RunSocksLoad(Load(client.port(), echo.port(), 5));
  EXPECT_EQ(again.finished, 5) << again.ErrorsText() << Logs(client.process()) << "\nserver:\n"
                               << Logs(server->process());
  EXPECT_TRUE(client.process().Running());
  EXPECT_FALSE(HasSanitizerReport(client.process().Err())) << client.process().Err();
}

class DestinationResetE2ETest : public ::testing::TestWithParam<std::string> {};

TEST_P(DestinationResetE2ETest, TheConnectionEndsAndBothProgramsStayHealthy) {
  const std::string transport = GetParam();
  EchoProcess resetter(EchoProcess::Mode::kReset);
  EchoProcess echo;
  TunnelServerProcess server(TunnelServerJson(transport, kToken));
  TorvaClientProcess client(transport, server.addr(), kToken);
  const pid_t client_pid = client.process().pid();
  const pid_t server_pid = server.process().pid();
  const SocksLoadResult warm = WarmUp(client.port(), echo.port());
  ASSERT_EQ(warm.finished, 64) << warm.ErrorsText() << Logs(client.process());
  const int client_base = SettledFdCount(client_pid);
  const int server_base = SettledFdCount(server_pid);

  constexpr int kConnections = 20;
  SocksLoadResult r = RunSocksLoad(Load(client.port(), resetter.port(), kConnections));
  EXPECT_EQ(r.verified, 0);
  EXPECT_EQ(r.failed, kConnections) << r.ErrorsText();
  // KCP has no close on the wire: the client learns that the server ended
  // the conversation when its probes have gone unanswered for the
  // no-answer limit (0.5 s of quiet, then 6.5 s), which must outlast a
  // total outage of 5 s.
  EXPECT_LT(r.elapsed, transport == "kcp" ? 10s : 5s) << r.ErrorsText();
  // The tunnel was made; it is the transfer that ended.
  for (const auto& [what, n] : r.errors) EXPECT_EQ(what.rfind("transfer: ", 0), 0u) << what;

  SocksLoadResult after = RunSocksLoad(Load(client.port(), echo.port(), 5));
  EXPECT_EQ(after.finished, 5) << after.ErrorsText() << Logs(client.process());
  EXPECT_LE(WaitFdCountAtMost(client_pid, client_base), client_base) << Logs(client.process());
  EXPECT_LE(WaitFdCountAtMost(server_pid, server_base), server_base) << Logs(server.process());
  EXPECT_FALSE(HasSanitizerReport(client.process().Err())) << client.process().Err();
  EXPECT_FALSE(HasSanitizerReport(server.process().Err())) << server.process().Err();
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerKilledE2ETest,
                         ::testing::Values("tcp", "h2c", "ws", "quic", "kcp"));
INSTANTIATE_TEST_SUITE_P(Transports, DestinationResetE2ETest,
                         ::testing::Values("tcp", "h2c", "ws", "quic", "kcp"));

// A listener that takes connections into its backlog and never accepts or
// answers them.
class BareListener {
 public:
  BareListener() {
    // SOCK_CLOEXEC keeps the programs started later from inheriting the listening socket.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The kernel completes TCP connections for the backlog without an accept, so the client
    // connects and then waits for an answer. A backlog of 64 has ample room for the 5 connections
    // used here.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("bare listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~BareListener() { close(fd_); }
  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// torva-client bounds the handshake at 30 s and has no setting to shorten
// it, so this test waits that out once, for both silent peers at a time.
TEST(SilentServerE2ETest, ConnectFailsInBoundedTimeAndNothingIsLeft) {
  EchoProcess echo;
  // Two kinds of silence: a real tunnel server told not to answer, and a bare socket with no
  // program behind it.
  TunnelServerProcess silent(TunnelServerJson("tcp", kToken, R"({"silent": true})"));
  BareListener bare;
  TorvaClientProcess to_silent("tcp", silent.addr(), kToken);
  TorvaClientProcess to_bare("tcp", bare.addr(), kToken);
  TorvaClientProcess* clients[] = {&to_silent, &to_bare};
  int base[2];
  SocksLoadResult results[2];
  // No connection can warm these clients up, so only their sockets are
  // counted (event loops may still be set up on first use).
  for (int i = 0; i < 2; ++i) base[i] = OpenSocketCount(clients[i]->process().pid());
  {
    // One thread per client lets both waits overlap, so the test takes about one handshake timeout
    // and not two.
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined below; each writes only its own
      // results entry.
      runs[i] = std::thread([&, i] {
        SocksLoadOptions o = Load(clients[i]->port(), echo.port(), 5);
        // Longer than the client's 30 s, so the client gives up first and the load run sees a
        // failure, not its own timeout.
        o.limit = 45s;
        results[i] = RunSocksLoad(o);
      });
    }
    for (auto& t : runs) t.join();
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "silent tunnel-server" : "bare listener");
    const SocksLoadResult& r = results[i];
    EXPECT_EQ(r.failed, 5) << r.ErrorsText() << Logs(clients[i]->process());
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_LT(r.elapsed, 40s);
    // The failure must arrive as the reply to the SOCKS connect request, before any transfer
    // begins.
    for (const auto& [what, n] : r.errors) EXPECT_EQ(what.rfind("connect reply: ", 0), 0u) << what;
    const pid_t pid = clients[i]->process().pid();
    EXPECT_LE(WaitSocketCountAtMost(pid, base[i]), base[i]) << Logs(clients[i]->process());
    EXPECT_TRUE(clients[i]->process().Running());
    EXPECT_FALSE(HasSanitizerReport(clients[i]->process().Err())) << clients[i]->process().Err();
  }
}

// Echoes of several MiB through QUIC tunnels: past the first MiB the server
// reads the destination, and the client writes the application's socket,
// on threads of their own. Every byte comes back in order, the
// destination's end comes through, and an application that leaves
// mid-stream lets the server's side go too.
TEST(BulkDownloadE2ETest, ThreadsAsideCarryItByteExactToEitherEnd) {
  EchoProcess echo;
  TunnelServerProcess server(TunnelServerJson("quic", kToken));
  TorvaClientProcess client("quic", server.addr(), kToken);
  const SocksLoadResult warm = WarmUp(client.port(), echo.port());
  ASSERT_EQ(warm.finished, 64) << warm.ErrorsText() << Logs(client.process());
  const pid_t server_pid = server.process().pid();
  (void)SettledFdCount(server_pid);
  const int server_sockets = OpenSocketCount(server_pid);

  constexpr std::size_t kSize = 6 * 1024 * 1024 + 5;
  const SocksBytes out = SocksBytesOf(RandomContent(kSize, 7));
  for (const bool far_end_closes : {true, false}) {
    SCOPED_TRACE(far_end_closes ? "the destination ends" : "the application leaves");
    SocksTcp app = SocksTcp::Dial(client.port());
    const SocksBytes connect{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                             static_cast<std::uint8_t>(echo.port() >> 8),
                             static_cast<std::uint8_t>(echo.port())};
    ASSERT_TRUE(app.Send(connect));
    const auto reply = app.ReadExact(12);
    ASSERT_TRUE(reply && (*reply)[3] == 0) << Logs(client.process());
    const std::uint32_t count = far_end_closes ? static_cast<std::uint32_t>(kSize)
                                               : EchoProcess::kForever;
    SocksBytes request;
    request.reserve(4 + out.size());
    for (const int shift : {24, 16, 8, 0}) request.push_back(static_cast<std::uint8_t>(count >> shift));
    request.insert(request.end(), out.begin(), out.end());
    std::thread writer([&] { (void)app.Send(request); });
    // Leaving: half of it back, then gone while more is on its way.
    const std::size_t want = far_end_closes ? kSize : kSize / 2;
    const auto back = app.ReadExact(want, 60s);
    const bool ended = far_end_closes && app.EndsWithin(10s);
    ::shutdown(app.get(), SHUT_RDWR);  // ends the writer's send too
    writer.join();
    app.Close();
    ASSERT_TRUE(back.has_value()) << Logs(client.process());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), out.begin()));
    if (far_end_closes) {
      EXPECT_TRUE(ended);  // the destination's end
    }
    EXPECT_LE(WaitSocketCountAtMost(server_pid, server_sockets), server_sockets)
        << Logs(server.process());
  }
  EXPECT_TRUE(server.process().Running());
  EXPECT_FALSE(HasSanitizerReport(server.process().Err())) << server.process().Err();
  EXPECT_FALSE(HasSanitizerReport(client.process().Err())) << client.process().Err();
}

// Sends SIGTERM from the load's peak callback, while transfers are running, and expects exit code
// 0, the usual stop messages and the end of all connections within 10 s.
TEST(StopUnderLoadE2ETest, SigtermStopsTheClientCleanlyWithTransfersRunning) {
  EchoProcess echo;
  TunnelServerProcess server(TunnelServerJson("tcp", kToken));
  TorvaClientProcess client("tcp", server.addr(), kToken);

  // Sanitizer builds get fewer connections, but at least 30: a divisor of 1 gives 300, one of 5
  // gives 60, one of 20 gives 30 and not 15.
  const int connections = std::max(30, 300 / SanitizerLoadDivisor());
  SocksLoadOptions o = Load(client.port(), echo.port(), connections);
  o.until_closed = true;
  Clock::time_point signalled;
  o.at_peak = [&] {
    // Taken just before the signal, so that took covers the whole stop.
    signalled = Clock::now();
    client.process().Signal(SIGTERM);
  };
  SocksLoadResult r = RunSocksLoad(o);
  RunResult end = client.process().Wait(10s);
  const auto took = Clock::now() - signalled;
  // Checked only after the client has exited, so that a failure can show its complete output.
  ASSERT_EQ(r.verified, connections) << r.ErrorsText() << end.out << end.err;
  EXPECT_EQ(end.exit_code, 0) << "signal " << end.signal << "\n" << Tail(end.out + end.err);
  EXPECT_LT(took, 10s);
  EXPECT_NE(end.out.find("\n正在停止客户端...\n"), std::string::npos) << Tail(end.out);
  EXPECT_NE(end.out.find("客户端已停止\n"), std::string::npos) << Tail(end.out);
  // Its connections went with it.
  EXPECT_EQ(r.ended, connections) << r.ErrorsText();
  EXPECT_EQ(r.errors.count("ended before the peak"), 0u) << r.ErrorsText();
  EXPECT_FALSE(HasSanitizerReport(end.err)) << end.err;
}

}  // namespace
