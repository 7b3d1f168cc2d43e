// The main road with real programs: curl -> torva-client (SOCKS5) ->
// tunnel-server -> a local HTTP server, and UDP ASSOCIATE to a UDP echo
// server, over tcp and h2c.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "client/tunnel_testing.hpp"
#include "testing/e2e_util.hpp"
#include "testing/http_file_server.hpp"
#include "testing/process.hpp"
#include "testing/torva_client_process.hpp"

namespace {

using torva::client::testing::TunnelServerProcess;
using torva::testing::BinPath;
using torva::testing::FreeTcpPort;
using torva::testing::MakeTempDir;
using torva::testing::Process;
using torva::testing::WriteFile;
using namespace std::chrono_literals;
using torva::testing::ReadAll;
using torva::testing::Sha256;
using torva::testing::CanConnect;
using torva::testing::WaitForPort;
using torva::testing::HttpFileServer;
using torva::testing::RandomContent;

const char kToken[] = "e2e-token-0123456789abcdef012345";  // 32 bytes

// torva-client with its SOCKS5 port up.
class ClientProcess : public torva::testing::TorvaClientProcess {
 public:
  // UDP is switched on for every client made here, so the same class serves the curl downloads and
  // the hand-made UDP associations.
  ClientProcess(const std::string& protocol, const std::string& server, const std::string& token,
                bool encrypt)
      : TorvaClientProcess(torva::testing::TorvaClientOptions{.protocol = protocol,
                                                              .server_addr = server,
                                                              .token = token,
                                                              .encrypt = encrypt,
                                                              .enable_udp = true,
                                                              .log_level = "debug",
                                                              .extra_client_fields = {}}) {}
};

struct Download {
  int exit_code;
  std::string body;
  std::string err;
};

Download Curl(int socks_port, int http_port) {
  std::string out = MakeTempDir() + "/out";
  auto r = torva::testing::Run(
      "/usr/bin/curl",
      {"-sS", "--max-time", "20", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port),
       "-o", out, fmt::format("http://127.0.0.1:{}/file", http_port)},
      {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""},
       {"http_proxy", ""}, {"HTTP_PROXY", ""}},
      "", 30s);
  return {r.exit_code, ReadAll(out), r.err};
}

// The quic transport takes the test certificate and key; the others ignore them.
std::string ServerConfig(const std::string& transport, const std::string& misbehave = "{}") {
  const std::string certs = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/";
  return fmt::format(R"({{"listen": "127.0.0.1:0", "transport": "{}", "tokens": ["{}"],
      "log_level": "debug", "tls_cert": "{}", "tls_key": "{}", "misbehave": {}}})",
                     transport, kToken, certs + "server.crt", certs + "server.key", misbehave);
}

class TunnelE2ETest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(TunnelE2ETest, CurlDownloadsAFileByteExact) {
  const auto& [transport, encrypt] = GetParam();
  // 3145745 bytes: large enough to need many reads, and the odd 17 bytes leave a partial last
  // block for any power-of-two buffer size.
  HttpFileServer http(RandomContent(3 * 1024 * 1024 + 17, 42));
  // The server has to exist before the client, which needs its real address. Destruction runs the
  // other way round, so the client goes first.
  TunnelServerProcess server(ServerConfig(transport));
  ClientProcess client(transport, server.addr(), kToken, encrypt);

  Download d = Curl(client.port(), http.port());
  ASSERT_EQ(d.exit_code, 0) << d.err << "\nclient:\n"
                            << client.process().Out() << "\nserver:\n"
                            << server.process().Out();
  // Sizes are compared before hashes so that a truncated body shows up as a plain number, and
  // comparing hashes keeps megabytes of random bytes out of the failure text.
  EXPECT_EQ(d.body.size(), http.content().size());
  EXPECT_EQ(Sha256(d.body), Sha256(http.content()));
  // It went through the tunnel, not around it.
  EXPECT_NE(server.process().Out().find(fmt::format("target 127.0.0.1:{} command 1", http.port())),
            std::string::npos)
      << server.process().Out();
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelE2ETest,
                         ::testing::Combine(::testing::Values("tcp", "h2c", "ws", "kcp", "quic"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_encrypt" : "_plain");
                         });

// A failing curl alone could have many causes, so the test also waits for the client's log line
// that names the invalid token.
TEST(TunnelE2EFailureTest, WrongTokenFailsTheRequest) {
  HttpFileServer http(RandomContent(3 * 1024 * 1024 + 17, 42));
  TunnelServerProcess server(ServerConfig("tcp"));
  ClientProcess client("tcp", server.addr(), "not-the-token", true);

  Download d = Curl(client.port(), http.port());
  EXPECT_NE(d.exit_code, 0);
  EXPECT_TRUE(d.body.empty());
  EXPECT_TRUE(client.process().WaitForOutput("握手认证失败: 认证失败: invalid token", 5s))
      << client.process().Out();
}

// The SOCKS5 UDP header for 127.0.0.1:port, or [::1]:port.
std::vector<uint8_t> UdpHeader(int port, bool v6) {
  std::vector<uint8_t> d = {0, 0, 0};
  if (v6) {
    d.push_back(4);
    d.insert(d.end(), 15, 0);
    d.push_back(1);
  } else {
    for (uint8_t b : {1, 127, 0, 0, 1}) d.push_back(b);
  }
  d.push_back(static_cast<uint8_t>(port >> 8));
  d.push_back(static_cast<uint8_t>(port));
  return d;
}

// SOCKS5 UDP ASSOCIATE by hand, with plain sockets and bounded waits.
class UdpAssociation {
 public:
  // Runs the SOCKS5 handshake on a TCP connection and learns the relay's UDP port from the reply.
  // A refused or missing step throws, which fails the test before a datagram is sent.
  explicit UdpAssociation(int socks_port) {
    ctrl_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(socks_port);
    if (connect(ctrl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect to socks port");
    }
    // Five seconds on every blocking receive: a silent peer makes Recv come back short instead of
    // hanging the test.
    timeval tv{5, 0};
    setsockopt(ctrl_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Greeting: version 5, one method offered, method 0 (no authentication). The expected answer
    // 5, 0 accepts it.
    Send({5, 1, 0});
    if (Recv(2) != std::vector<uint8_t>{5, 0}) throw std::runtime_error("method refused");
    Send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    // With an IPv4 address the reply is 4 + 4 + 2 = 10 bytes; byte 1 is the status, 0 for success.
    auto reply = Recv(10);
    if (reply.size() != 10 || reply[1] != 0) throw std::runtime_error("associate refused");
    // The port is in network order: bytes 31 and 144 give 31 * 256 + 144 = 8080. The address in
    // the reply is not used, since SendTo assumes a relay on loopback.
    relay_port_ = (reply[8] << 8) | reply[9];
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // In SOCKS5 the association lives as long as its TCP connection, so ctrl_ has to stay open while
  // datagrams are exchanged, even though nothing more is sent on it.
  ~UdpAssociation() {
    close(ctrl_);
    close(udp_);
  }

  // One datagram to 127.0.0.1:port (::1 when `v6`) through the relay.
  void SendTo(int port, const std::string& data, bool v6 = false) {
    std::vector<uint8_t> d = UdpHeader(port, v6);
    d.insert(d.end(), data.begin(), data.end());
    sockaddr_in relay = Loopback(relay_port_);
    sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  // The whole datagram back, or empty after `wait`.
  std::vector<uint8_t> Receive(std::chrono::milliseconds wait) {
    pollfd p{udp_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    std::vector<uint8_t> buf(65535);
    ssize_t n = recv(udp_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Whether the client closed the control connection within `wait`.
  bool ControlClosed(std::chrono::milliseconds wait) {
    pollfd p{ctrl_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    return recv(ctrl_, &c, 1, 0) <= 0;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }
  // The result is dropped because a failed send shows up in the Recv that follows it.
  void Send(const std::vector<uint8_t>& b) { (void)send(ctrl_, b.data(), b.size(), 0); }
  // TCP may deliver a reply in pieces, so this loops until n bytes are there. On close, error or
  // timeout it returns the shorter part it has, and callers must check the size.
  std::vector<uint8_t> Recv(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(ctrl_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }

  int ctrl_ = -1;
  int udp_ = -1;
  int relay_port_ = 0;
};

// Echoes datagrams on 127.0.0.1 (::1 when `v6`) until destroyed.
class UdpEcho {
 public:
  explicit UdpEcho(bool v6 = false) {
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.1", &a4->sin_addr);
      len = sizeof *a4;
    }
    fd_ = socket(a.ss_family, SOCK_DGRAM, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the destroying thread and read by the echo thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<uint8_t> ExpectedReply(int port, const std::string& data, bool v6 = false) {
  std::vector<uint8_t> d = UdpHeader(port, v6);
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

class TunnelE2EUdpTest : public ::testing::TestWithParam<std::string> {};

// To IPv4 and IPv6 destinations on one association.
TEST_P(TunnelE2EUdpTest, DatagramRoundTrip) {
  UdpEcho echo4;
  UdpEcho echo6(true);
  TunnelServerProcess server(ServerConfig(GetParam()));
  ClientProcess client(GetParam(), server.addr(), kToken, true);
  UdpAssociation assoc(client.port());
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "[::1]" : "127.0.0.1");
    const int port = v6 ? echo6.port() : echo4.port();
    for (const std::string msg : {"hello", "second datagram"}) {
      assoc.SendTo(port, msg, v6);
      EXPECT_EQ(assoc.Receive(5s), ExpectedReply(port, msg, v6))
          << "client:\n" << client.process().Out() << "\nserver:\n" << server.process().Out();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelE2EUdpTest,
                         ::testing::Values("tcp", "h2c", "ws", "kcp", "quic"));

// The server is told to use frame length 0. The first datagram to come back must be the real echo:
// a client that relayed the empty frame or gave up on it would fail the comparison.
TEST(TunnelE2EUdpFaultTest, EmptyFrameIsSkipped) {
  UdpEcho echo;
  TunnelServerProcess server(ServerConfig("tcp", R"({"udp_frame_length": 0})"));
  ClientProcess client("tcp", server.addr(), kToken, false);
  UdpAssociation assoc(client.port());
  assoc.SendTo(echo.port(), "after an empty frame");
  EXPECT_EQ(assoc.Receive(5s), ExpectedReply(echo.port(), "after an empty frame"));
}

// 65536 is one above the 65535 bytes that the UDP relay accepts as a frame, the smallest length
// that must be refused.
TEST(TunnelE2EUdpFaultTest, OversizedFrameEndsTheAssociation) {
  UdpEcho echo;
  TunnelServerProcess server(ServerConfig("tcp", R"({"udp_frame_length": 65536})"));
  ClientProcess client("tcp", server.addr(), kToken, false);
  UdpAssociation assoc(client.port());
  assoc.SendTo(echo.port(), "never answered");
  EXPECT_TRUE(assoc.Receive(1s).empty());
  // No zombie association: the client ends the control connection.
  EXPECT_TRUE(assoc.ControlClosed(5s)) << client.process().Out();
}

}  // namespace
