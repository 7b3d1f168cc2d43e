/*
 * Checks the UDP relay at three levels: the parsers and encoders on literal bytes, whole
 * associations through the SOCKS handler, and a relay run alone on its own io_context. In the
 * association tests the test plays both ends, sending datagrams as the local application and
 * handling frames as the tunnel's far end. Serve has to start the server before Associate can set
 * up the two connections. A datagram goes out before a reply is expected, because the relay sends
 * replies only to senders it has recorded.
 */
#include "socks5/udp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/socks_env.hpp"
#include "testing/socks_loop_conn.hpp"
#include "testing/socks_net.hpp"
#include "testing/socks_server.hpp"

namespace torva::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Greeted;
using testing::MakeHandler;
using testing::SocksBytes;
using testing::SocksBytesOf;
using testing::SocksFrame;
using testing::SocksReadFrame;
using testing::SocksTcp;
using testing::SocksTcpListener;
using testing::SocksTestServer;
using testing::SocksUdp;
using testing::StubFakeDNS;

SocksBytes Cat(SocksBytes a, const SocksBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ParseCase {
  const char* name;
  SocksBytes in;
  const char* error;  // "" when it parses
};

// Each message must come from the first check that fails, so the inputs sit around the size
// limits. "IPv4 of 7 bytes" is the 4-byte header plus 3 address bytes. The 6-byte input starting
// with 1 also has address type 9, yet the reserved bytes are reported because they are checked
// first.
TEST(UDPParse, SOCKS5DatagramChecksInOrderAtEachBoundary) {
  const ParseCase cases[] = {
      {"5 bytes", {0, 0, 0, 1, 1}, "数据包太短"},
      {"RSV", {0, 1, 0, 1, 1, 2, 3, 4, 0, 80}, "保留字段不为 0"},
      {"RSV before length of the rest", {1, 0, 0, 9, 0, 0}, "保留字段不为 0"},
      {"FRAG 1", {0, 0, 1, 1, 1, 2, 3, 4, 0, 80}, "不支持分片"},
      {"IPv4 of 7 bytes", {0, 0, 0, 1, 1, 2, 3}, "IPv4 地址数据不足"},
      {"IPv4 without port", {0, 0, 0, 1, 1, 2, 3, 4}, "端口数据不足"},
      {"IPv4 half a port", {0, 0, 0, 1, 1, 2, 3, 4, 0}, "端口数据不足"},
      {"IPv4 empty data", {0, 0, 0, 1, 1, 2, 3, 4, 0, 80}, ""},
      {"name one byte short", {0, 0, 0, 3, 3, 'a', 'b'}, "域名数据不足"},
      {"name without port", {0, 0, 0, 3, 3, 'a', 'b', 'c'}, "端口数据不足"},
      {"name", {0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80, 'x'}, ""},
      {"empty name", {0, 0, 0, 3, 0, 0, 80}, ""},
      {"name with NUL", {0, 0, 0, 3, 3, 'a', 0, 'c', 0, 80}, "域名含有控制字符"},
      {"IPv6 of 19 bytes", Cat({0, 0, 0, 4}, SocksBytes(15, 0)), "IPv6 地址数据不足"},
      {"IPv6 without port", Cat({0, 0, 0, 4}, SocksBytes(16, 0)), "端口数据不足"},
      {"IPv6", Cat({0, 0, 0, 4}, SocksBytes(18, 0)), ""},
      {"ATYP 2", {0, 0, 0, 2, 0, 0, 0, 0}, "不支持的地址类型: 2"},
  };
  for (const auto& tc : cases) {
    auto r = parseSOCKS5UDPRequest(tc.in);
    if (*tc.error) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), tc.error) << tc.name;
    } else {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().message());
    }
  }
}

TEST(UDPParse, SOCKS5DatagramFields) {
  // Four header bytes, then 16 address bytes (20 01 0d b8, eleven zeros, 1), then the port: 0x01bb
  // is 443. This buffer has to stay alive, as Data views it.
  const SocksBytes in = Cat({0, 0, 0, 4, 0x20, 1, 0xd, 0xb8}, Cat(SocksBytes(11, 0), {1, 0x01, 0xbb, 'h', 'i'}));
  auto p = parseSOCKS5UDPRequest(in);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type, 1);
  EXPECT_EQ(p->Fragment, 0);
  EXPECT_EQ(p->AddressType, 4);
  EXPECT_EQ(p->Address, "2001:db8::1");
  EXPECT_EQ(p->Port, 443);
  EXPECT_EQ(SocksBytes(p->Data.begin(), p->Data.end()), SocksBytesOf("hi"));
}

// The header is 3 bytes here, so the limits lie one byte lower than for a datagram: an IPv4 packet
// with a port and no data has 9 bytes, not 10. The first byte is a type that must be 1, where a
// datagram has reserved bytes.
TEST(UDPParse, TunnelPacketChecksInOrderAtEachBoundary) {
  const ParseCase cases[] = {
      {"3 bytes", {1, 0, 1}, "包数据太短"},
      {"type 2", {2, 0, 1, 1, 2, 3, 4, 0, 80}, "不支持的包类型: 2"},
      {"IPv4 of 6 bytes", {1, 0, 1, 1, 2, 3}, "IPv4 地址数据不足"},
      {"IPv4 without port", {1, 0, 1, 1, 2, 3, 4}, "端口数据不足"},
      {"IPv4", {1, 0, 1, 1, 2, 3, 4, 0, 80}, ""},
      {"name one byte short", {1, 0, 3, 2, 'a'}, "域名数据不足"},
      {"name without port", {1, 0, 3, 2, 'a', 'b'}, "端口数据不足"},
      {"name", {1, 0, 3, 2, 'a', 'b', 0, 80}, ""},
      {"IPv6 of 18 bytes", Cat({1, 0, 4}, SocksBytes(15, 0)), "IPv6 地址数据不足"},
      {"IPv6 without port", Cat({1, 0, 4}, SocksBytes(16, 0)), "端口数据不足"},
      {"IPv6", Cat({1, 0, 4}, SocksBytes(18, 0)), ""},
      {"ATYP 9", {1, 0, 9, 0, 0, 0, 0}, "不支持的地址类型: 9"},
  };
  for (const auto& tc : cases) {
    auto r = parseUDPOverTCPPacket(tc.in);
    if (*tc.error) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), tc.error) << tc.name;
    } else {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().message());
    }
  }
  // The input is a temporary that is gone after this statement, so frag->Data must not be read;
  // Fragment is a copied value.
  auto frag = parseUDPOverTCPPacket(SocksBytes{1, 5, 1, 1, 2, 3, 4, 0, 80});
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->Fragment, 5) << "the fragment byte is kept";
}

TEST(UDPEncode, PacketAndDatagramLayouts) {
  const SocksBytes data = SocksBytesOf("payload");
  struct Case {
    UDPPacket p;
    SocksBytes packet;  // empty: an error
    std::string error;
  };
  // Packet bytes are given once per case, and the expected datagram is derived from them. An IPv4
  // text under type 4 expects the mapped form ending in ff ff 1 2 3 4, and a mapped text under
  // type 1 shrinks back to four bytes.
  const Case cases[] = {
      {{1, 0, 1, "1.2.3.4", 80, data}, Cat({1, 0, 1, 1, 2, 3, 4, 0, 80}, data), ""},
      {{1, 7, 3, "ab", 0x1234, data}, Cat({1, 7, 3, 2, 'a', 'b', 0x12, 0x34}, data), ""},
      {{1, 0, 4, "::1", 53, {}}, Cat(Cat({1, 0, 4}, SocksBytes(15, 0)), {1, 0, 53}), ""},
      {{1, 0, 4, "1.2.3.4", 1, {}}, {1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 1}, ""},
      {{1, 0, 1, "::ffff:1.2.3.4", 1, {}}, {1, 0, 1, 1, 2, 3, 4, 0, 1}, ""},
      {{1, 0, 1, "::1", 1, {}}, {}, "无效的 IPv4 地址: ::1"},
      {{1, 0, 1, "example.com", 1, {}}, {}, "无效的 IPv4 地址: example.com"},
      {{1, 0, 3, std::string(256, 'a'), 1, {}}, {}, "域名过长: " + std::string(256, 'a')},
      {{1, 0, 4, "x", 1, {}}, {}, "无效的 IPv6 地址: x"},
      {{1, 0, 7, "1.2.3.4", 1, {}}, {}, "不支持的地址类型: 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.p.Address.substr(0, 20));
    auto packet = encodeUDPOverTCPPacket(tc.p);
    auto datagram = encodeSOCKS5UDPResponse(tc.p);
    if (tc.packet.empty()) {
      ASSERT_FALSE(packet);
      ASSERT_FALSE(datagram);
      EXPECT_EQ(packet.error().message(), tc.error);
      EXPECT_EQ(datagram.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, tc.packet);
    ASSERT_TRUE(datagram);
    // A datagram is the packet with 00 00 in place of its type byte.
    EXPECT_EQ(*datagram, Cat({0, 0}, SocksBytes(tc.packet.begin() + 1, tc.packet.end())));
  }
  std::string name255(255, 'n');
  EXPECT_TRUE(encodeUDPOverTCPPacket({1, 0, 3, name255, 1, {}}));
}

TEST(UDPEncode, ParsedDatagramEncodesToTheSameBytesMinusOne) {
  // The relay forwards a parsed datagram as its own bytes minus the first.
  const SocksBytes datagrams[] = {
      {0, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90, 'd', 'a', 't', 'a'},
      {0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 53},
      Cat(Cat({0, 0, 0, 4}, SocksBytes(16, 0xab)), {0, 1, 'z'}),
  };
  for (const auto& d : datagrams) {
    auto p = parseSOCKS5UDPRequest(d);
    ASSERT_TRUE(p);
    auto packet = encodeUDPOverTCPPacket(*p);
    ASSERT_TRUE(packet);
    // Dropping the first byte leaves the second reserved byte in front, and that is where the
    // packet type goes: 0 0 0 1 10 becomes 1 0 1 10. If the encoder ever gave other bytes, the
    // shortcut in handleUDPPackets would no longer match encodeUDPOverTCPPacket.
    SocksBytes expect(d.begin() + 1, d.end());
    expect[0] = 1;
    EXPECT_EQ(*packet, expect);
  }
}

// An association through the handler, its tunnel's far end played by the test.
struct Association {
  SocksTcp control;
  SocksTcp far;
  int relay_port = 0;
};

// Opens an association: sends command 3 (UDP ASSOCIATE), takes the tunnel connection the handler
// makes for it, then reads the reply. relay_port stays 0 when no reply came.
Association Associate(SocksTestServer& server, SocksTcpListener& far) {
  Association a{Greeted(server.port()), {}, 0};
  EXPECT_TRUE(a.control.Send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  a.far = far.Accept();
  EXPECT_TRUE(a.far.valid());
  auto reply = a.control.ReadExact(10);
  EXPECT_TRUE(reply);
  // ASSERT macros need a function returning void, so this one records the failure with EXPECT and
  // leaves early; without the return the next line would read an empty reply.
  if (!reply) return a;
  EXPECT_EQ(SocksBytes(reply->begin(), reply->begin() + 8), (SocksBytes{5, 0, 0, 1, 127, 0, 0, 1}));
  a.relay_port = (*reply)[8] << 8 | (*reply)[9];
  return a;
}

// Members are destroyed in reverse order, so the server goes before the listener and before the
// fixture's hold on the environment.
struct SocksUDP : ::testing::Test {
  std::shared_ptr<Env> env = std::make_shared<Env>();
  SocksTcpListener far;
  std::unique_ptr<SocksTestServer> server;

  void Serve(std::shared_ptr<FakeDNSProvider> fake = nullptr) {
    env->tunnel_port = far.port();
    Handler h = MakeHandler(env, true);
    if (fake) h.SetFakeDNS(std::move(fake));
    server = std::make_unique<SocksTestServer>(std::move(h));
  }
};

TEST_F(SocksUDP, DatagramRoundTripThroughTheTunnel) {
  Serve();
  auto a = Associate(*server, far);
  ASSERT_NE(a.relay_port, 0);
  ASSERT_EQ(env->Requests().size(), 1u);
  EXPECT_EQ(env->Requests()[0], (Request{5, 3, 1, "0.0.0.0", 0}));
  EXPECT_TRUE(env->Routed().empty()) << "UDP ASSOCIATE is never routed";

  SocksUdp app;
  // This goes first because it makes the relay record app; without it the frame sent from the far
  // end below would have no recipient.
  ASSERT_TRUE(app.SendTo(a.relay_port, {0, 0, 0, 1, 1, 2, 3, 4, 0x27, 0x0f, 'h', 'i'}));
  EXPECT_EQ(SocksReadFrame(a.far), (SocksBytes{1, 0, 1, 1, 2, 3, 4, 0x27, 0x0f, 'h', 'i'}));

  ASSERT_TRUE(a.far.Send(SocksFrame({1, 5, 1, 1, 2, 3, 4, 0x27, 0x0f, 'o', 'k'})));
  auto back = app.Recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, (SocksBytes{0, 0, 5, 1, 1, 2, 3, 4, 0x27, 0x0f, 'o', 'k'}));
  EXPECT_EQ(back->second, a.relay_port);

  // An empty frame is dropped and reading goes on; a frame dribbled byte by
  // byte is read whole.
  ASSERT_TRUE(a.far.Send(SocksFrame({})));
  const SocksBytes dribbled = SocksFrame({1, 0, 3, 2, 'h', 'o', 0, 7, 'x', 'y', 'z'});
  for (auto byte : dribbled) {
    ASSERT_TRUE(a.far.Send({byte}));
    // The pause makes it likely that the bytes reach the relay in separate reads.
    std::this_thread::sleep_for(2ms);
  }
  back = app.Recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, (SocksBytes{0, 0, 0, 3, 2, 'h', 'o', 0, 7, 'x', 'y', 'z'}));

  // Closing the control connection ends the association and its tunnel.
  a.control.Close();
  EXPECT_TRUE(a.far.EndsWithin(3s));
  EXPECT_EQ(server->NextResult(), "");
}

TEST_F(SocksUDP, RepliesGoToEveryRecordedSender) {
  Serve();
  auto a = Associate(*server, far);
  SocksUdp app1, app2;
  ASSERT_TRUE(app1.SendTo(a.relay_port, {0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 'a'}));
  // The relay records a sender before it forwards, so once this frame has been read, app1 is known
  // to be in clients_. The same holds for app2 below.
  EXPECT_EQ(SocksReadFrame(a.far), (SocksBytes{1, 0, 1, 1, 1, 1, 1, 0, 1, 'a'}));
  ASSERT_TRUE(app2.SendTo(a.relay_port, {0, 0, 0, 1, 2, 2, 2, 2, 0, 2, 'b'}));
  EXPECT_EQ(SocksReadFrame(a.far), (SocksBytes{1, 0, 1, 2, 2, 2, 2, 0, 2, 'b'}));

  ASSERT_TRUE(a.far.Send(SocksFrame({1, 0, 1, 1, 1, 1, 1, 0, 1, 'r'})));
  const SocksBytes want = {0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 'r'};
  auto r1 = app1.Recv();
  auto r2 = app2.Recv();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->first, want);
  EXPECT_EQ(r2->first, want);
  a.control.Close();
  EXPECT_EQ(server->NextResult(), "");
}

TEST_F(SocksUDP, BadDatagramsAreDroppedAndTheirSendersNotRecorded) {
  Serve();
  auto a = Associate(*server, far);
  // fragmented will carry FRAG 1 and tiny is one byte under the 6-byte minimum, so both fail in
  // parseSOCKS5UDPRequest before their senders are recorded.
  SocksUdp fragmented, tiny, good;
  ASSERT_TRUE(fragmented.SendTo(a.relay_port, {0, 0, 1, 1, 1, 2, 3, 4, 0, 80, 'f'}));
  ASSERT_TRUE(tiny.SendTo(a.relay_port, {0, 0, 0, 1, 1}));
  EXPECT_TRUE(a.far.QuietFor(300ms)) << "a bad datagram reached the tunnel";

  ASSERT_TRUE(good.SendTo(a.relay_port, {0, 0, 0, 1, 1, 2, 3, 4, 0, 80, 'g'}));
  EXPECT_EQ(SocksReadFrame(a.far), (SocksBytes{1, 0, 1, 1, 2, 3, 4, 0, 80, 'g'}));
  ASSERT_TRUE(a.far.Send(SocksFrame({1, 0, 1, 1, 2, 3, 4, 0, 80, 'r'})));
  EXPECT_TRUE(good.Recv());
  EXPECT_FALSE(fragmented.Recv(200ms));
  EXPECT_FALSE(tiny.Recv(200ms));
  a.control.Close();
  EXPECT_EQ(server->NextResult(), "");
}

TEST_F(SocksUDP, TunnelEndClosesTheAssociation) {
  struct Case {
    const char* name;
    SocksBytes far_sends;  // then the far end waits; empty: it closes
  };
  // The bytes 0 1 0 0 are a length prefix of 65536, one above kMaxUDPFrame. No body follows, so
  // the relay has to give up on the prefix alone.
  const Case cases[] = {
      {"frame of 65536 bytes", {0, 1, 0, 0}},
      {"tunnel closed", {}},
  };
  Serve();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Associate(*server, far);
    if (tc.far_sends.empty()) {
      a.far.Close();
    } else {
      ASSERT_TRUE(a.far.Send(tc.far_sends));
    }
    EXPECT_TRUE(a.control.EndsWithin(3s)) << "the control connection outlives its tunnel";
    if (a.far.valid()) {
      EXPECT_TRUE(a.far.EndsWithin(3s));
    }
    EXPECT_EQ(server->NextResult(), "");
  }
}

TEST_F(SocksUDP, FrameOf65535BytesIsReadAndTheTunnelGoesOn) {
  Serve();
  auto a = Associate(*server, far);
  SocksUdp app;
  // Records app, so that the relay really tries to send the oversized datagram instead of going
  // through an empty list of recipients.
  ASSERT_TRUE(app.SendTo(a.relay_port, {0, 0, 0, 1, 1, 2, 3, 4, 0, 80}));
  ASSERT_TRUE(SocksReadFrame(a.far));
  // The largest frame; its datagram is too long for IPv4 UDP and is lost
  // on the way out, but the frame is consumed whole.
  SocksBytes packet = {1, 0, 1, 1, 2, 3, 4, 0, 80};
  // The datagram built from this has 65536 bytes, as two reserved bytes replace one type byte.
  // sendToClient ignores the failed send, so app stays recorded and gets the next packet.
  packet.resize(65535, 'd');
  ASSERT_TRUE(a.far.Send(SocksFrame(packet)));
  ASSERT_TRUE(a.far.Send(SocksFrame({1, 0, 1, 1, 2, 3, 4, 0, 80, 'n', 'e', 'x', 't'})));
  auto back = app.Recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, (SocksBytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 80, 'n', 'e', 'x', 't'}));
  EXPECT_FALSE(a.control.EndsWithin(100ms));
  a.control.Close();
  EXPECT_EQ(server->NextResult(), "");
}

TEST_F(SocksUDP, TunnelFailureAnswersCodeOne) {
  Serve();
  env->tunnel_port = 0;
  SocksTcp c = Greeted(server->port());
  ASSERT_TRUE(c.Send({5, 3, 0, 1, 0, 0, 0, 0, 0x30, 0x39}));
  EXPECT_EQ(c.ReadExact(10), (SocksBytes{5, 1, 0, 1, 0, 0, 0, 0, 0x30, 0x39}));
  EXPECT_TRUE(c.EndsWithin(3s));
  EXPECT_EQ(server->NextResult(), "连接服务器失败: boom");
}

// Builds a query with recursion desired (flags 0x0100) and one question for example.com, class IN.
// The name is in wire form: a length byte before each label and a zero at the end.
SocksBytes DnsQuery(std::uint16_t id, std::uint16_t type) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1};
}

TEST_F(SocksUDP, PortFiftyThreeIsAnsweredLocallyToTheAskerOnly) {
  auto fake = std::make_shared<StubFakeDNS>();
  Serve(fake);
  auto a = Associate(*server, far);
  SocksUdp other, asker;
  // An ordinary datagram gets other recorded first. If DNS answers were sent like tunnel replies,
  // to all of clients_, it would receive them and the check at the end would fail.
  ASSERT_TRUE(other.SendTo(a.relay_port, {0, 0, 0, 1, 1, 1, 1, 1, 0, 80, 'o'}));
  ASSERT_TRUE(SocksReadFrame(a.far));

  const SocksBytes to_dns = {0, 0, 0, 1, 8, 8, 8, 8, 0, 53};
  const SocksBytes question = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
  struct Case {
    const char* name;
    std::uint16_t type;
    bool ipv6;
    SocksBytes answer;  // the answer section; empty: none
  };
  // An answer is the name, type, class 1, a four-byte TTL of 0x0e10 = 3600, the data length, then
  // the address: 4 bytes for A, 16 for AAAA. The cases without an address still expect a reply,
  // with an empty answer section.
  const Case cases[] = {
      {"A", 1, false, Cat(question, {0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 198, 18, 0, 7})},
      {"MX", 15, false, {}},
      {"AAAA without IPv6", 28, false, {}},
      {"AAAA", 28, true,
       Cat(question, {0, 28, 0, 1, 0, 0, 0x0e, 0x10, 0, 16, 0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake->ipv6 = tc.ipv6;
    ASSERT_TRUE(asker.SendTo(a.relay_port, Cat(to_dns, DnsQuery(0xbeef, tc.type))));
    auto reply = asker.Recv();
    ASSERT_TRUE(reply);
    SocksBytes want = Cat(to_dns, {0xbe, 0xef, 0x85, 0x80, 0, 1, 0, tc.answer.empty() ? std::uint8_t{0} : std::uint8_t{1},
                                   0, 0, 0, 0});
    want = Cat(want, Cat(question, {static_cast<std::uint8_t>(tc.type >> 8), static_cast<std::uint8_t>(tc.type), 0, 1}));
    want = Cat(want, tc.answer);
    EXPECT_EQ(reply->first, want);
  }
  EXPECT_FALSE(other.Recv(200ms)) << "an answer went to a sender that did not ask";
  EXPECT_TRUE(a.far.QuietFor(200ms)) << "a local query reached the tunnel";
  a.control.Close();
  EXPECT_EQ(server->NextResult(), "");
}

TEST_F(SocksUDP, FakeDestinationsTravelByNameAndUnmappedOnesAreDropped) {
  Serve(std::make_shared<StubFakeDNS>());
  auto a = Associate(*server, far);
  SocksUdp app;
  // 198.18.0.5 stands for example.com: the tunnel gets the name.
  ASSERT_TRUE(app.SendTo(a.relay_port, {0, 0, 0, 1, 198, 18, 0, 5, 0x01, 0xbb, 'q'}));
  // Only the destination changes: type 1 becomes 3 and the four address bytes become length 11 and
  // the name, while port 0x01bb and the payload stay.
  EXPECT_EQ(SocksReadFrame(a.far),
            (SocksBytes{1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb, 'q'}));
  // 198.18.0.9 lies in the pool but stands for nothing: dropped.
  ASSERT_TRUE(app.SendTo(a.relay_port, {0, 0, 0, 1, 198, 18, 0, 9, 0x01, 0xbb, 'x'}));
  EXPECT_TRUE(a.far.QuietFor(200ms)) << "an unmapped fake address was tunnelled";
  // Other addresses go as they are.
  ASSERT_TRUE(app.SendTo(a.relay_port, {0, 0, 0, 1, 1, 2, 3, 4, 0, 80, 'r'}));
  EXPECT_EQ(SocksReadFrame(a.far), (SocksBytes{1, 0, 1, 1, 2, 3, 4, 0, 80, 'r'}));
  a.control.Close();
  EXPECT_EQ(server->NextResult(), "");
}

// Runs a relay alone on its own io_context, for what the handler cannot
// show from 127.0.0.1.
TEST(UDPRelayAlone, DatagramsFromOtherHostsAreDropped) {
  const std::pair<const char*, bool> cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
  for (const auto& [allowed, relayed] : cases) {
    SCOPED_TRACE(allowed);
    SocksTcpListener far;
    boost::asio::io_context ioc;
    // Carries the relay's port from the io_context thread to the test. The coroutine sets it to 0
    // when dialling or Start fails, so that fut.get() below does not wait for a port that will not
    // come.
    std::promise<int> port;
    auto fut = port.get_future();
    boost::asio::co_spawn(
        ioc,
        [&, allowed = std::string(allowed)]() -> boost::asio::awaitable<void> {
          auto conn = co_await testing::SocksDialLoop(far.port());
          if (!conn) {
            port.set_value(0);
            co_return;
          }
          UDPRelay relay(**conn);
          relay.SetClientAddress(boost::asio::ip::make_address(allowed));
          auto ep = relay.Start(co_await boost::asio::this_coro::executor, "127.0.0.1:0");
          port.set_value(ep ? ep->port() : 0);
          if (ep) co_await relay.Run();
        },
        boost::asio::detached);
    // The coroutine was spawned before this, so run_for finds work; it returns when that is done,
    // or after about 10 seconds.
    std::thread runner([&] { ioc.run_for(10s); });
    SocksTcp tunnel = far.Accept();
    const int relay_port = fut.get();
    ASSERT_NE(relay_port, 0);
    SocksUdp app;
    ASSERT_TRUE(app.SendTo(relay_port, {0, 0, 0, 1, 1, 2, 3, 4, 0, 80, 'x'}));
    if (relayed) {
      EXPECT_EQ(SocksReadFrame(tunnel), (SocksBytes{1, 0, 1, 1, 2, 3, 4, 0, 80, 'x'}));
    } else {
      EXPECT_TRUE(tunnel.QuietFor(300ms));
    }
    tunnel.Close();  // ends the relay
    // The ended tunnel makes the relay close its socket, both loops finish and run_for runs out of
    // work. Joining here keeps the locals that the coroutine refers to alive until then.
    runner.join();
  }
}

TEST(UDPRelayAlone, StartRefusesABadAddress) {
  boost::asio::io_context ioc;
  SocksTcpListener far;
  // Start does not touch the tunnel, so an unconnected socket is enough.
  testing::SocksLoopConnection unused(boost::asio::ip::tcp::socket{ioc});
  UDPRelay relay(unused);
  auto r = relay.Start(ioc.get_executor(), "127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解析 UDP 地址失败: address 127.0.0.1: missing port in address");
  // taken holds a bound port, so the second failure comes from bind. The same relay can be tried
  // again because the refused Start stored nothing.
  SocksUdp taken;
  auto busy = relay.Start(ioc.get_executor(), fmt::format("127.0.0.1:{}", taken.port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "监听 UDP 失败: Address already in use");
}

}  // namespace
}  // namespace torva::socks5
