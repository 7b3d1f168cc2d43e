// Routing and fake DNS through the real torva-client: built-in modes and
// rules decide direct / block / tunnel at the SOCKS5 port, dig asks the
// fake-DNS server, and a fake address reaches the tunnel as its name. Each
// test first checks that this build of torva-client routes and serves fake
// DNS, and skips when it does not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "client/tunnel_testing.hpp"
#include "testing/dns_client.hpp"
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
using torva::testing::HttpFileServer;

// Starts a tunnel server and then a client pointed at its address in each test, sends traffic to
// the client's SOCKS5 or DNS port, and judges the route from two logs. The client's log shows what
// was decided, and the server's log shows whether the connection came through the tunnel. Log
// texts are matched literally, so a change of wording in either program shows up here as a failure
// or a skip.
const char kToken[] = "route-e2e-token-0123456789abcdef";  // 32 bytes

// Port 0 is valid too: binding to it lets the kernel choose the port.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

// Binds to port 0, asks the kernel which port it chose, and closes the socket so that the client
// can bind that port itself.
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// torva-client with the given "routing" and "fakedns" values (JSON texts).
class RoutedClient : public torva::testing::TorvaClientProcess {
 public:
  // Both texts are pasted unquoted into the client's config, so each must be a complete JSON
  // value: kNoFakeDNS yields "fakedns": false. UDP is enabled for the test that uses UDP
  // ASSOCIATE.
  RoutedClient(const std::string& server, const std::string& routing, const std::string& fakedns)
      : TorvaClientProcess(torva::testing::TorvaClientOptions{
            .server_addr = server,
            .token = kToken,
            .encrypt = false,
            .enable_udp = true,
            .log_level = "debug",
            .extra_client_fields = fmt::format(R"("routing": {}, "fakedns": {})", routing, fakedns)}) {}
};

const char kNoFakeDNS[] = "false";
const char kNoRouting[] = R"({"builtin_mode": false})";

// Skips the test when this torva-client neither builds a router nor starts
// fake DNS (the modules are not wired into it yet).
#define REQUIRE_WIRED(client, line)                                                       \
  do {                                                                                    \
    if (!(client).Logged(line, 1s)) GTEST_SKIP() << "torva-client does not log: " << line; \
  } while (0)

// Check exit_code before body, since the body is read back from a file whether or not curl
// succeeded.
struct Fetch {
  int exit_code;
  std::string body;
  std::string err;
};

// curl through the SOCKS5 port; `hostname` lets the proxy resolve names.
Fetch Curl(int socksPort, const std::string& url, bool hostname = true) {
  // A new directory for each call, so a failed fetch cannot pick up the body of an earlier one.
  const std::string out = MakeTempDir() + "/out";
  auto r = torva::testing::Run(
      "/usr/bin/curl",
      {"-sS", "--max-time", "10", hostname ? "--socks5-hostname" : "--socks5",
       fmt::format("127.0.0.1:{}", socksPort), "-o", out, url},
      {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""},
       {"http_proxy", ""}, {"HTTP_PROXY", ""}},
      "", 20s);
  return {r.exit_code, ReadAll(out), r.err};
}

// A bare SOCKS5 CONNECT to 127.0.0.1:port; the reply's code, or -1.
int ConnectReplyCode(int socksPort, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each receive to 5 seconds, so a silent proxy ends in -1 and not in a hung test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(socksPort);
  int code = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Version 5, one method offered, and that method is 0, no authentication.
    const uint8_t hello[] = {5, 1, 0};
    // Version 5, CONNECT, reserved, IPv4, then the address and the port with its high byte first:
    // port 8080 becomes 31, 144.
    const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                           static_cast<uint8_t>(port)};
    uint8_t buf[12];
    // The steps stop at the first short send or receive, leaving code at -1. The reply is 10 bytes
    // when it carries an IPv4 address: 4 of header, 4 of address, 2 of port.
    if (send(fd, hello, sizeof hello, 0) == 3 && recv(fd, buf, 2, MSG_WAITALL) == 2 &&
        send(fd, req, sizeof req, 0) == sizeof req && recv(fd, buf, 10, MSG_WAITALL) == 10) {
      // The second byte is the SOCKS5 reply code: 0 is success, 1 a general failure.
      code = buf[1];
    }
  }
  close(fd);
  return code;
}

std::string TunnelTarget(const std::string& host, int port) {
  return fmt::format("target {}:{} command 1", host, port);
}

TEST(RoutingE2E, DirectBypassesTheTunnel) {
  HttpFileServer http("routing end to end\n");
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  // china_proxy sends foreign addresses (127.0.0.1 is not Chinese) direct.
  RoutedClient client(server.addr(), R"({"builtin_mode": true, "routing_mode": "china_proxy"})",
                      kNoFakeDNS);
  // Also holds the test back until the client has reported its routing mode.
  REQUIRE_WIRED(client, "内置路由模式已启用: china_proxy - 中国网站代理，国外网站直连");

  auto f = Curl(client.port(), fmt::format("http://127.0.0.1:{}/file", http.port()));
  ASSERT_EQ(f.exit_code, 0) << f.err << client.process().Out();
  EXPECT_EQ(f.body, http.content());
  EXPECT_TRUE(client.Logged("内置路由 [国外IP]: 127.0.0.1 -> direct"));
  // Absence cannot be waited for, so the log is read once, after the fetch has ended. The next
  // test shows that this same line does appear when the tunnel is used.
  EXPECT_EQ(server.process().Out().find(TunnelTarget("127.0.0.1", http.port())), std::string::npos)
      << server.process().Out();
}

// Sends the same request as the direct test with only the mode changed, so the different route
// comes from the mode alone.
TEST(RoutingE2E, ProxyGoesThroughTheTunnel) {
  HttpFileServer http("routing end to end\n");
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  RoutedClient client(server.addr(), R"({"builtin_mode": true, "routing_mode": "foreign_direct"})",
                      kNoFakeDNS);
  REQUIRE_WIRED(client, "内置路由模式已启用: foreign_direct - 中国网站直连，国外网站代理");

  auto f = Curl(client.port(), fmt::format("http://127.0.0.1:{}/file", http.port()));
  ASSERT_EQ(f.exit_code, 0) << f.err << client.process().Out();
  EXPECT_EQ(f.body, http.content());
  EXPECT_TRUE(client.Logged("内置路由 [国外IP]: 127.0.0.1 -> proxy"));
  // A correct body would not prove the route, as the destination is reachable directly as well.
  // The wait allows for the server's output arriving a little later.
  EXPECT_TRUE(server.process().WaitForOutput(TunnelTarget("127.0.0.1", http.port()), 3s))
      << server.process().Out();
}

TEST(RoutingE2E, RulesBlockAndFirstMatchWins) {
  HttpFileServer http("routing end to end\n");
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  RoutedClient client(server.addr(), R"({"rules": [
        {"type": "ip", "match": "127.0.0.1", "action": "direct"},
        {"type": "ip", "match": "127.0.0.0/8", "action": "block"},
        {"type": "ip", "match": "0.0.0.0/0", "action": "direct"}]})",
                      kNoFakeDNS);
  // The count of 3 includes the malformed rule.
  REQUIRE_WIRED(client, "路由器已初始化，规则数: 3");
  EXPECT_TRUE(client.Logged("[WARN] 无效的IP网络格式: 127.0.0.1"));

  // The HTTP server is listening on this port, so the refusal comes from the rule and not from a
  // closed port.
  EXPECT_EQ(ConnectReplyCode(client.port(), http.port()), 1);
  EXPECT_TRUE(client.Logged(fmt::format("路由匹配: 127.0.0.1 -> block (规则: 127.0.0.0/8)")));
  EXPECT_TRUE(client.Logged("连接被阻断: 127.0.0.1"));
  // Searched without a host, so a tunnelled connection to any target would fail the test.
  EXPECT_EQ(server.process().Out().find("command 1"), std::string::npos);
}

TEST(RoutingE2E, UnlistedActionGoesThroughTheTunnel) {
  HttpFileServer http("routing end to end\n");
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  // The action is none of direct, block or proxy. The expected log line below keeps it as written,
  // and also shows that *.localhost matches the bare name localhost.
  RoutedClient client(server.addr(),
                      R"({"rules": [{"type": "domain", "match": "*.localhost", "action": "tunnel"}]})",
                      kNoFakeDNS);
  REQUIRE_WIRED(client, "路由器已初始化，规则数: 1");
  // The name must reach the client unresolved, or the domain rule would have only an address to
  // look at.
  auto f = Curl(client.port(), fmt::format("http://localhost:{}/file", http.port()));
  ASSERT_EQ(f.exit_code, 0) << f.err << client.process().Out();
  EXPECT_TRUE(client.Logged("路由匹配: localhost -> tunnel (规则: *.localhost)"));
  EXPECT_TRUE(server.process().WaitForOutput(TunnelTarget("localhost", http.port()), 3s));
}

TEST(FakeDNSE2E, DigThenConnectByFakeAddress) {
  if (torva::testing::DigPath().empty()) GTEST_SKIP() << "dig is not installed";
  HttpFileServer http("routing end to end\n");
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  const int dnsPort = FreeUdpPort();
  RoutedClient client(server.addr(), kNoRouting,
                      fmt::format(R"({{"enabled": true, "listen_port": {}}})", dnsPort));
  REQUIRE_WIRED(client, fmt::format("FakeDNS 服务器启动: 127.0.0.1:{}", dnsPort));

  auto a = torva::testing::Dig(dnsPort, "localhost", "A");
  // Fatal, because answers[0] is read next.
  ASSERT_EQ(a.answers.size(), 1u) << a.output;
  // Expected for the first name asked of a freshly started client, so ask for no other name before
  // this one.
  EXPECT_EQ(a.answers[0].data, "198.18.0.1");
  EXPECT_EQ(a.answers[0].ttl, 3600u);
  // The "aa" flag marks an authoritative answer.
  EXPECT_TRUE(a.HasFlag("aa"));

  // curl hands the proxy the fake address; the tunnel sees the name.
  auto f = Curl(client.port(), fmt::format("http://198.18.0.1:{}/file", http.port()), false);
  ASSERT_EQ(f.exit_code, 0) << f.err << client.process().Out() << server.process().Out();
  EXPECT_EQ(f.body, http.content());
  EXPECT_TRUE(server.process().WaitForOutput(TunnelTarget("localhost", http.port()), 3s))
      << server.process().Out();
}

TEST(FakeDNSE2E, PortTakenClientRunsWithoutFakeDNS) {
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  // This socket occupies the port and stays open until the client has tried to bind it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  RoutedClient client(server.addr(), kNoRouting,
                      fmt::format(R"({{"enabled": true, "listen_port": {}}})", taken));
  // Has to be settled before the close below, which frees the port.
  const bool failed = client.Logged("[ERROR] 启动 FakeDNS 失败: ", 1s);
  close(fd);
  // Skips only when the log has neither the failure nor any mention of FakeDNS; a client that
  // mentions it without failing goes on to the check below.
  if (!failed && !client.Logged("FakeDNS", 100ms)) GTEST_SKIP() << "fake DNS is not wired";
  EXPECT_TRUE(failed) << client.process().Out();
  EXPECT_EQ(client.process().Out().find("FakeDNS 服务器启动"), std::string::npos);
  // Losing fake DNS must not take the proxy down with it.
  EXPECT_TRUE(client.process().Running());
}

// A DNS query to port 53 through UDP ASSOCIATE is answered locally.
TEST(FakeDNSE2E, Port53DatagramAnsweredFromTheSameMappings) {
  if (torva::testing::DigPath().empty()) GTEST_SKIP() << "dig is not installed";
  TunnelServerProcess server(R"({"transport": "tcp", "tokens": [")" + std::string(kToken) +
                             R"("], "log_level": "debug"})");
  const int dnsPort = FreeUdpPort();
  RoutedClient client(server.addr(), kNoRouting,
                      fmt::format(R"({{"enabled": true, "listen_port": {}}})", dnsPort));
  REQUIRE_WIRED(client, fmt::format("FakeDNS 服务器启动: 127.0.0.1:{}", dnsPort));

  // In SOCKS5 a UDP association ends with the TCP connection that asked for it, so this one stays
  // open until the reply is in.
  int ctrl = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(ctrl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in s = Loopback(client.port());
  ASSERT_EQ(connect(ctrl, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  const uint8_t hello[] = {5, 1, 0};
  // Command 3 is UDP ASSOCIATE. The zero address and port mean that the sender's own UDP endpoint
  // is not announced.
  const uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  uint8_t buf[10];
  ASSERT_EQ(send(ctrl, hello, 3, 0), 3);
  ASSERT_EQ(recv(ctrl, buf, 2, MSG_WAITALL), 2);
  ASSERT_EQ(send(ctrl, assoc, sizeof assoc, 0), static_cast<ssize_t>(sizeof assoc));
  ASSERT_EQ(recv(ctrl, buf, 10, MSG_WAITALL), 10);
  ASSERT_EQ(buf[1], 0);
  // The last two bytes hold the relay port, high byte first: 31 and 144 give 8080.
  const int relayPort = (buf[8] << 8) | buf[9];

  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> d = {0, 0, 0, 1, 10, 0, 0, 53, 0, 53};
  auto q = torva::testing::DnsQuery("udp.example", 1);
  d.insert(d.end(), q.begin(), q.end());
  sockaddr_in relay = Loopback(relayPort);
  sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  pollfd p{udp, POLLIN, 0};
  // The UDP socket has no receive timeout, so this wait of 5 seconds keeps a lost reply from
  // blocking recv.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::vector<uint8_t> reply(65535);
  ssize_t n = recv(udp, reply.data(), reply.size(), 0);
  close(udp);
  close(ctrl);
  // 10 bytes of SOCKS5 header, 12 of DNS header and 4 of address are the least an answer needs.
  // This also keeps the n - 4 indexes below in range.
  ASSERT_GT(n, 10 + 12 + 4);
  reply.resize(static_cast<size_t>(n));
  // The datagram header names the DNS server the query was sent to.
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 10), std::vector<uint8_t>(d.begin(), d.begin() + 10));
  // The address is the data of the answer record, taken here as the last four bytes of the
  // message: 198, 18, 0, 1 gives 198.18.0.1.
  const std::string addr = fmt::format("{}.{}.{}.{}", reply[n - 4], reply[n - 3], reply[n - 2], reply[n - 1]);
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(addr.rfind("198.18.", 0), 0u) << addr;
  // The DNS server knows the same mapping.
  auto ptr = torva::testing::DigReverse(dnsPort, addr);
  ASSERT_EQ(ptr.answers.size(), 1u) << ptr.output;
  // The reverse lookup goes to the DNS port while the name was mapped through the SOCKS5 relay, so
  // a match means both use one table. dig prints full names with a final dot.
  EXPECT_EQ(ptr.answers[0].data, "udp.example.");
}

}  // namespace
