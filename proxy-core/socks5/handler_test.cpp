#include "socks5/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "testing/process.hpp"
#include "testing/socks_loop_conn.hpp"
#include "testing/socks_net.hpp"
#include "testing/socks_env.hpp"
#include "testing/socks_server.hpp"

namespace torva::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Greeted;
using testing::MakeHandler;
using testing::StubFakeDNS;
using testing::SocksBytes;
using testing::SocksBytesOf;
using testing::SocksTcp;
using testing::SocksTcpListener;
using testing::SocksTestServer;
using testing::SocksUdp;

// Builds a CONNECT request with the port high byte first, so port 443 ends in 1, 0xbb.
SocksBytes Connect4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return {5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

// The length is cast to one byte, so a name must not exceed 255 bytes. It comes from size(), so a
// NUL inside the name is counted and sent.
SocksBytes ConnectName(const std::string& name, std::uint16_t port) {
  SocksBytes b = {5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

// served decides who ends the connection: when true the client closes it and the handler's next
// read meets EOF, when false the server has to close it unprompted.
struct GreetingCase {
  const char* name;
  SocksBytes greeting;
  bool half_close;           // the client ends its side after the greeting
  SocksBytes answer;         // empty: no byte at all
  bool served;               // a request may follow
  const char* result;
};

TEST(HandlerNegotiation, AnswersAndClosesAsTheMethodsSay) {
  // The prefix shows which stage failed: the two accepted greetings fail only later, in the
  // request. A bare 5 is one byte of a two-byte read and gives "unexpected EOF", while no byte at
  // all gives "EOF".
  const GreetingCase cases[] = {
      {"offers 00", {5, 1, 0}, false, {5, 0}, true, "请求处理失败: EOF"},
      {"00 among others", {5, 3, 1, 2, 0}, false, {5, 0}, true, "请求处理失败: EOF"},
      {"only username/password", {5, 1, 2}, false, {5, 0xff}, false, "认证失败: 没有可接受的认证方法"},
      {"no methods", {5, 0}, false, {5, 0xff}, false, "认证失败: 没有可接受的认证方法"},
      {"version 4", {4, 1, 0}, false, {}, false, "认证失败: 不支持的 SOCKS 版本: 4"},
      {"methods cut short", {5, 3, 0}, true, {}, false, "认证失败: unexpected EOF"},
      {"greeting cut short", {5}, true, {}, false, "认证失败: unexpected EOF"},
      {"nothing at all", {}, true, {}, false, "认证失败: EOF"},
  };
  auto env = std::make_shared<Env>();
  SocksTestServer server(MakeHandler(env, false));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocksTcp c = SocksTcp::Dial(server.port());
    ASSERT_TRUE(c.Send(tc.greeting));
    // Without this the handler would wait for the missing bytes until the negotiation limit and
    // report a timeout instead.
    if (tc.half_close) c.ShutdownWrite();
    if (!tc.answer.empty()) {
      EXPECT_EQ(c.ReadExact(tc.answer.size()), tc.answer);
    }
    if (tc.served) {
      c.Close();
    } else {
      EXPECT_TRUE(c.EndsWithin(3s)) << "the server keeps the connection open";
    }
    EXPECT_EQ(server.NextResult(), tc.result);
  }
  // None of these clients sent a request, so the tunnel was never asked for.
  EXPECT_TRUE(env->Requests().empty());
}

// The request travels in the same send as the refused greeting, so it may already be waiting when
// the handler refuses. Empty request and routing records show that it was not acted on.
TEST(HandlerNegotiation, RequestAfterRefusedMethodsIsNotServed) {
  auto env = std::make_shared<Env>();
  SocksTestServer server(MakeHandler(env, false));
  SocksTcp c = SocksTcp::Dial(server.port());
  SocksBytes both = {5, 1, 2};
  const auto req = Connect4({1, 2, 3, 4}, 80);
  both.insert(both.end(), req.begin(), req.end());
  ASSERT_TRUE(c.Send(both));
  EXPECT_EQ(c.ReadExact(2), (SocksBytes{5, 0xff}));
  EXPECT_TRUE(c.EndsWithin(3s));
  EXPECT_EQ(server.NextResult(), "认证失败: 没有可接受的认证方法");
  EXPECT_TRUE(env->Requests().empty());
  EXPECT_TRUE(env->Routed().empty());
}

// One request sent after an accepted greeting, with the reply and result text it must produce.
struct RequestCase {
  const char* name;
  SocksBytes request;
  bool half_close;
  SocksBytes reply;  // empty: the connection closes without a reply byte
  const char* result;
};

TEST(HandlerRequest, RepliesAndErrorTexts) {
  // The explicit length of 3 keeps the bytes after the NUL, which a plain C string would lose.
  SocksBytes nul_name = ConnectName(std::string("a\0b", 3), 80);
  SocksBytes tab_name = ConnectName("a\tb.example", 80);
  // Rows without a reply fail in handleRequest, which sends none; the others fail later in Handle
  // and get code 1 with the requested port. "no port" ends in plain EOF because the cut falls
  // between two reads, whereas "address cut short" delivers two of four bytes and gives
  // "unexpected EOF".
  const RequestCase cases[] = {
      {"RSV 1", {5, 1, 1, 1, 1, 2, 3, 4, 0, 80}, false, {}, "请求处理失败: 保留字段不为 0"},
      {"BIND", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, false, {}, "请求处理失败: 不支持的命令: 2"},
      {"RSV checked before CMD", {5, 2, 1, 1, 1, 2, 3, 4, 0, 80}, false, {}, "请求处理失败: 保留字段不为 0"},
      {"VER 4", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, false, {}, "请求处理失败: 不支持的 SOCKS 版本: 4"},
      {"ATYP 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, false, {}, "请求处理失败: 不支持的地址类型: 2"},
      {"address cut short", {5, 1, 0, 1, 1, 2}, true, {}, "请求处理失败: unexpected EOF"},
      {"no port", {5, 1, 0, 1, 1, 2, 3, 4}, true, {}, "请求处理失败: EOF"},
      {"name cut short", {5, 1, 0, 3, 9, 'a', 'b'}, true, {}, "请求处理失败: unexpected EOF"},
      {"NUL in the name", nul_name, false, {}, "请求处理失败: 域名含有控制字符"},
      {"tab in the name", tab_name, false, {}, "请求处理失败: 域名含有控制字符"},
      {"UDP while disabled", {5, 3, 0, 1, 10, 0, 0, 1, 0x12, 0x34}, false,
       {5, 1, 0, 1, 10, 0, 0, 1, 0x12, 0x34}, "UDP 功能未启用"},
      {"blocked IPv4", Connect4({1, 2, 3, 4}, 443), false, {5, 1, 0, 1, 1, 2, 3, 4, 1, 0xbb},
       "连接被阻断: 1.2.3.4"},
      {"blocked name", ConnectName("blocked.example", 80), false, {5, 1, 0, 1, 0, 0, 0, 0, 0, 80},
       "连接被阻断: blocked.example"},
      {"tunnel fails", Connect4({5, 6, 7, 8}, 80), false, {5, 1, 0, 1, 5, 6, 7, 8, 0, 80},
       "连接目标失败: boom"},
  };
  auto env = std::make_shared<Env>();
  env->verdicts = {{"1.2.3.4", "block"}, {"blocked.example", "block"}};
  SocksTestServer server(MakeHandler(env, false));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocksTcp c = Greeted(server.port());
    ASSERT_TRUE(c.Send(tc.request));
    if (tc.half_close) c.ShutdownWrite();
    if (!tc.reply.empty()) {
      EXPECT_EQ(c.ReadExact(tc.reply.size()), tc.reply);
    }
    EXPECT_TRUE(c.EndsWithin(3s)) << "the server keeps the connection open";
    EXPECT_EQ(server.NextResult(), tc.result);
  }
  // Neither bad requests nor UDP ASSOCIATE reach the router; block stops
  // before the tunnel.
  EXPECT_THAT(env->Routed(), ::testing::ElementsAre("1.2.3.4", "blocked.example", "5.6.7.8"));
  // ASSERT stops the test before the next line would index an empty list.
  ASSERT_EQ(env->Requests().size(), 1u);
  EXPECT_EQ(env->Requests()[0].Address, "5.6.7.8");
}

// A failed direct dial is final: the client gets code 1 with the address it asked for, and the
// tunnel is not tried as a fallback.
TEST(HandlerRequest, DirectDialFailureAnswersCodeOne) {
  auto env = std::make_shared<Env>();
  env->verdicts = {{"127.0.0.1", "direct"}};
  SocksTestServer server(MakeHandler(env, false));
  // Nothing should be listening on this port, so the dial is refused at once rather than running
  // into its limit.
  const int closed = testing::FreeTcpPort();
  SocksTcp c = Greeted(server.port());
  ASSERT_TRUE(c.Send(Connect4({127, 0, 0, 1}, static_cast<std::uint16_t>(closed))));
  EXPECT_EQ(c.ReadExact(10), (SocksBytes{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(closed >> 8),
                                         static_cast<std::uint8_t>(closed)}));
  EXPECT_TRUE(c.EndsWithin(3s));
  EXPECT_EQ(server.NextResult(),
            fmt::format("直连目标失败: dial tcp 127.0.0.1:{}: connect: Connection refused", closed));
  EXPECT_TRUE(env->Requests().empty());
}

// atyp is the type expected in the recorded Request. It can differ in kind from text: an
// IPv4-mapped address keeps type 4 although its text and reply_ip are IPv4.
struct AddressCase {
  const char* name;
  SocksBytes address;  // ATYP and address bytes
  std::uint8_t atyp;
  const char* text;
  std::array<std::uint8_t, 4> reply_ip;
};

TEST(HandlerRequest, AddressFormsReachTheTunnelAsText) {
  const AddressCase cases[] = {
      {"IPv4", {1, 1, 2, 3, 4}, 1, "1.2.3.4", {1, 2, 3, 4}},
      {"name", {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, 3, "example.com", {0, 0, 0, 0}},
      {"empty name", {3, 0}, 3, "", {0, 0, 0, 0}},
      {"IPv6", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4, "2001:db8::1", {0, 0, 0, 0}},
      {"IPv6 longest zero run", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 4,
       "2001:db8:0:0:1::", {0, 0, 0, 0}},
      {"IPv4-mapped", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6}, 4, "9.8.7.6", {9, 8, 7, 6}},
  };
  auto env = std::make_shared<Env>();
  // The echo tunnel never hears of the client's end; the idle limit after
  // that end closes it.
  Handler h = MakeHandler(env, false);
  h.SetLimits({.negotiation = 30s, .dial = 30s, .drain = 60s, .afterClientEnd = 100ms});
  SocksTestServer server(std::move(h));
  env->tunnel_port = server.echo_port();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocksTcp c = Greeted(server.port());
    SocksBytes req = {5, 1, 0};
    req.insert(req.end(), tc.address.begin(), tc.address.end());
    req.insert(req.end(), {0x1f, 0x90});
    ASSERT_TRUE(c.Send(req));
    const auto& ip = tc.reply_ip;
    EXPECT_EQ(c.ReadExact(10), (SocksBytes{5, 0, 0, 1, ip[0], ip[1], ip[2], ip[3], 0x1f, 0x90}));
    ASSERT_TRUE(c.Send(SocksBytesOf("abc")));
    EXPECT_EQ(c.ReadExact(3), SocksBytesOf("abc"));
    c.Close();
    EXPECT_EQ(server.NextResult(), "");
    ASSERT_FALSE(env->Requests().empty());
    EXPECT_EQ(env->Requests().back(), (Request{5, 1, tc.atyp, tc.text, 8080}));
    EXPECT_EQ(env->Routed().back(), tc.text);
  }
}

// The greeting and the request are read whole when they have arrived and
// field by field otherwise; however the client cuts its bytes, the same
// request comes out, and bytes sent behind the request before the reply
// (an eager client) reach the tunnel, not the parser.
struct SplitCase {
  const char* name;
  std::vector<std::size_t> cuts;  // offsets into greeting + request + data where a pause falls
};

TEST(HandlerRequest, HowTheClientCutsItsBytesChangesNothing) {
  const std::string name = "example.com";
  SocksBytes all = {5, 2, 2, 0};  // two methods, no-auth among them
  const std::size_t greeting = all.size();
  const SocksBytes req = ConnectName(name, 8080);
  all.insert(all.end(), req.begin(), req.end());
  const std::size_t request_end = all.size();
  all.insert(all.end(), {'a', 'b', 'c'});
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < all.size(); ++i) every_byte.push_back(i);
  const SplitCase cases[] = {
      {"all at once, data behind the request", {}},
      {"greeting, then request and data", {greeting}},
      {"cut inside the greeting and inside the name", {1, 3, greeting + 6}},
      {"cut after the address type and after the length", {greeting + 4, greeting + 5}},
      {"request, then data", {request_end}},
      {"byte by byte", every_byte},
  };
  auto env = std::make_shared<Env>();
  Handler h = MakeHandler(env, false);
  h.SetLimits({.negotiation = 30s, .dial = 30s, .drain = 60s, .afterClientEnd = 100ms});
  SocksTestServer server(std::move(h));
  env->tunnel_port = server.echo_port();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocksTcp c = SocksTcp::Dial(server.port());
    std::size_t at = 0;
    for (std::size_t cut : tc.cuts) {
      ASSERT_TRUE(c.Send(SocksBytes(all.begin() + at, all.begin() + cut)));
      at = cut;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(c.Send(SocksBytes(all.begin() + at, all.end())));
    EXPECT_EQ(c.ReadExact(2), (SocksBytes{5, 0}));
    EXPECT_EQ(c.ReadExact(10), (SocksBytes{5, 0, 0, 1, 0, 0, 0, 0, 0x1f, 0x90}));
    EXPECT_EQ(c.ReadExact(3), SocksBytesOf("abc"));
    c.Close();
    EXPECT_EQ(server.NextResult(), "");
    ASSERT_FALSE(env->Requests().empty());
    EXPECT_EQ(env->Requests().back(), (Request{5, 1, 3, name, 8080}));
  }
}

TEST(HandlerConnect, DirectToEchoServerIsByteExact) {
  auto env = std::make_shared<Env>();
  env->verdicts = {{"127.0.0.1", "direct"}};
  SocksTestServer server(MakeHandler(env, false));
  const auto port = static_cast<std::uint16_t>(server.echo_port());
  SocksTcp c = Greeted(server.port());
  ASSERT_TRUE(c.Send(Connect4({127, 0, 0, 1}, port)));
  EXPECT_EQ(c.ReadExact(10), (SocksBytes{5, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                         static_cast<std::uint8_t>(port)}));

  // 3145745 bytes: enough to need many reads, and the odd 17 bytes leave a partial chunk at the
  // end.
  SocksBytes data(3 * 1024 * 1024 + 17);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Sending needs its own thread. If nobody read the echo meanwhile, the socket buffers would fill
  // and both directions would stall.
  std::thread writer([&] {
    EXPECT_TRUE(c.Send(data));
    // The client's end reaches the echo server, whose end comes back.
    c.ShutdownWrite();
  });
  auto back = c.ReadToEnd(20s);
  // Joined before the ASSERT, which may leave the test early; destroying a thread that is still
  // joinable terminates the program.
  writer.join();
  ASSERT_TRUE(back.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of data.
  EXPECT_TRUE(*back == data) << "got " << back->size() << " of " << data.size() << " bytes";
  EXPECT_EQ(server.NextResult(), "");
  EXPECT_TRUE(env->Requests().empty()) << "a direct connection never opens the tunnel";
}

// A CONNECT that went through onConnect to a far end the test plays.
struct Tunnelled {
  SocksTcp client;
  SocksTcp far;
};

// Follows the handler's order: it connects to the far end only after the request, and replies only
// after that connection is up. EXPECT is used because ASSERT cannot be used in a function that
// returns a value.
Tunnelled OpenTunnel(SocksTestServer& server, SocksTcpListener& far) {
  Tunnelled t{Greeted(server.port()), {}};
  EXPECT_TRUE(t.client.Send(Connect4({9, 9, 9, 9}, 80)));
  t.far = far.Accept();
  EXPECT_TRUE(t.far.valid());
  EXPECT_EQ(t.client.ReadExact(10), (SocksBytes{5, 0, 0, 1, 9, 9, 9, 9, 0, 80}));
  return t;
}

TEST(HandlerConnect, TunnelEndHalfClosesTheClient) {
  auto env = std::make_shared<Env>();
  SocksTcpListener far;
  env->tunnel_port = far.port();
  // Without a router, Handle skips the verdict and goes straight to the tunnel.
  SocksTestServer server(MakeHandler(env, false, /*withRouter=*/false));
  auto t = OpenTunnel(server, far);

  ASSERT_TRUE(t.client.Send(SocksBytesOf("ping")));
  EXPECT_EQ(t.far.ReadExact(4), SocksBytesOf("ping"));
  ASSERT_TRUE(t.far.Send(SocksBytesOf("pong")));
  EXPECT_EQ(t.client.ReadExact(4), SocksBytesOf("pong"));

  // The tunnel-to-client direction sees EOF and half-closes the client socket; the
  // client-to-tunnel direction keeps running, as the "more" bytes show.
  t.far.ShutdownWrite();
  EXPECT_TRUE(t.client.EndsWithin(3s)) << "the tunnel's end is passed to the client";
  ASSERT_TRUE(t.client.Send(SocksBytesOf("more")));
  EXPECT_EQ(t.far.ReadExact(4), SocksBytesOf("more")) << "the other direction goes on";

  // This ends the remaining direction, so Forward returns and Handle closes the tunnel on its way
  // out.
  t.client.Close();
  EXPECT_TRUE(t.far.EndsWithin(3s)) << "the tunnel is closed when the handling ends";
  EXPECT_EQ(server.NextResult(), "");
  ASSERT_EQ(env->Requests().size(), 1u);
  EXPECT_EQ(env->Requests()[0], (Request{5, 1, 1, "9.9.9.9", 80}));
}

// TunnelEnd ignores ShutdownSend, so the far end must notice nothing when the client stops sending
// and can still deliver its answer.
TEST(HandlerConnect, ClientHalfCloseIsNotPassedToTheTunnel) {
  auto env = std::make_shared<Env>();
  SocksTcpListener far;
  env->tunnel_port = far.port();
  SocksTestServer server(MakeHandler(env, false));
  auto t = OpenTunnel(server, far);

  t.client.ShutdownWrite();
  EXPECT_TRUE(t.far.QuietFor(300ms)) << "the tunnel saw something of the client's end";
  ASSERT_TRUE(t.far.Send(SocksBytesOf("late answer")));
  EXPECT_EQ(t.client.ReadExact(11), SocksBytesOf("late answer"));
  t.far.Close();
  EXPECT_TRUE(t.client.EndsWithin(3s));
  EXPECT_EQ(server.NextResult(), "");
}

TEST(HandlerConnect, SilentTunnelIsCutAfterTheClientEnded) {
  auto env = std::make_shared<Env>();
  SocksTcpListener far;
  env->tunnel_port = far.port();
  Handler h = MakeHandler(env, false);
  h.SetLimits({.negotiation = 30s, .dial = 30s, .drain = 60s, .afterClientEnd = 200ms});
  SocksTestServer server(std::move(h));
  auto t = OpenTunnel(server, far);

  t.client.ShutdownWrite();
  EXPECT_TRUE(t.far.EndsWithin(5s)) << "a silent tunnel outlives its client";
  EXPECT_TRUE(t.client.EndsWithin(3s));
  EXPECT_EQ(server.NextResult(), "");
}

TEST(HandlerConnect, TunnelThatKeepsTalkingIsNotCut) {
  auto env = std::make_shared<Env>();
  SocksTcpListener far;
  env->tunnel_port = far.port();
  Handler h = MakeHandler(env, false);
  h.SetLimits({.negotiation = 30s, .dial = 30s, .drain = 60s, .afterClientEnd = 200ms});
  SocksTestServer server(std::move(h));
  auto t = OpenTunnel(server, far);

  t.client.ShutdownWrite();
  for (int i = 0; i < 8; ++i) {  // 800 ms in all, four drain periods
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(t.far.Send({static_cast<std::uint8_t>(i)}));
    ASSERT_EQ(t.client.ReadExact(1), (SocksBytes{static_cast<std::uint8_t>(i)}));
  }
  t.far.Close();
  EXPECT_TRUE(t.client.EndsWithin(3s));
  EXPECT_EQ(server.NextResult(), "");
}

TEST(HandlerConnect, ClientsThatEndedBeyondTheBoundCloseTheOldestTunnels) {
  auto env = std::make_shared<Env>();
  SocksTcpListener far;
  env->tunnel_port = far.port();
  Handler h = MakeHandler(env, false);
  h.SetLimits({.negotiation = 30s, .dial = 30s, .drain = 60s, .afterClientEnd = 60s,
               .maxEndedClients = 2});
  SocksTestServer server(std::move(h));
  std::vector<Tunnelled> t;
  for (int i = 0; i < 4; ++i) t.push_back(OpenTunnel(server, far));

  // The far side stays open and silent; the idle limit is far away. The
  // pauses fix the order in which the handler sees the ends.
  t[0].client.ShutdownWrite();
  EXPECT_TRUE(t[0].far.QuietFor(200ms));
  t[1].client.ShutdownWrite();
  EXPECT_TRUE(t[1].far.QuietFor(200ms)) << "within the bound nothing is closed";
  EXPECT_TRUE(t[0].far.QuietFor(10ms));
  t[2].client.ShutdownWrite();
  EXPECT_TRUE(t[0].far.EndsWithin(3s)) << "the longest waiting is closed first";
  EXPECT_TRUE(t[0].client.EndsWithin(3s));
  EXPECT_TRUE(t[1].far.QuietFor(300ms));
  t[3].client.ShutdownWrite();
  EXPECT_TRUE(t[1].far.EndsWithin(3s));

  // One still waiting gets its far side's bytes, and the far side's end.
  ASSERT_TRUE(t[2].far.Send(SocksBytesOf("late")));
  EXPECT_EQ(t[2].client.ReadExact(4), SocksBytesOf("late"));
  t[2].far.Close();
  EXPECT_TRUE(t[2].client.EndsWithin(3s));
  t[3].far.Close();
  EXPECT_TRUE(t[3].client.EndsWithin(3s));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server.NextResult(), "");
}

// One limit covers both stages. The first client sends nothing and fails in the greeting; the
// second sends two of the request's four leading bytes and fails in the request. Both must report
// a timeout, not the EOF caused by the watchdog's shutdown.
TEST(HandlerLimits, SilentClientIsCutDuringNegotiation) {
  auto env = std::make_shared<Env>();
  Handler h = MakeHandler(env, false);
  h.SetLimits({.negotiation = 200ms, .dial = 30s, .drain = 60s});
  SocksTestServer server(std::move(h));

  SocksTcp silent = SocksTcp::Dial(server.port());
  EXPECT_TRUE(silent.EndsWithin(5s));
  EXPECT_EQ(server.NextResult(), "认证失败: i/o timeout");

  SocksTcp halfway = Greeted(server.port());
  ASSERT_TRUE(halfway.Send({5, 1}));
  EXPECT_TRUE(halfway.EndsWithin(5s));
  EXPECT_EQ(server.NextResult(), "请求处理失败: i/o timeout");
}

TEST(HandlerFakeDNS, FakeAddressIsRoutedAndTunnelledAsItsName) {
  auto env = std::make_shared<Env>();
  Handler h = MakeHandler(env, false);
  h.SetFakeDNS(std::make_shared<StubFakeDNS>());
  SocksTestServer server(std::move(h));

  SocksTcp mapped = Greeted(server.port());
  ASSERT_TRUE(mapped.Send(Connect4({198, 18, 0, 5}, 443)));
  EXPECT_EQ(mapped.ReadExact(10), (SocksBytes{5, 1, 0, 1, 0, 0, 0, 0, 1, 0xbb}));
  EXPECT_EQ(server.NextResult(), "连接目标失败: boom");

  SocksTcp unmapped = Greeted(server.port());
  ASSERT_TRUE(unmapped.Send(Connect4({198, 18, 0, 9}, 443)));
  EXPECT_EQ(unmapped.ReadExact(10), (SocksBytes{5, 1, 0, 1, 198, 18, 0, 9, 1, 0xbb}));
  EXPECT_EQ(server.NextResult(), "连接目标失败: boom");

  EXPECT_THAT(env->Routed(), ::testing::ElementsAre("example.com", "198.18.0.9"));
  auto reqs = env->Requests();
  // Both elements are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (Request{5, 1, 3, "example.com", 443}));
  EXPECT_EQ(reqs[1], (Request{5, 1, 1, "198.18.0.9", 443}));
}

}  // namespace
}  // namespace torva::socks5
