// The DNS server asked by a real DNS client (dig) and by raw datagrams.
#include "fakedns/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "fakedns/fakedns.hpp"
#include "testing/dns_client.hpp"
#include "testing/route_support.hpp"

namespace torva::fakedns {
namespace {

using namespace std::chrono_literals;
using testing::Dig;
using testing::DigReverse;
using testing::DnsExchange;
using testing::DnsQuery;
using testing::RouteLogCapture;

// Two threads run the io_context, so the service can answer while the test thread blocks in Dig or
// DnsExchange. A test calls Start itself to choose the IPv6 pool and TTL, then talks to the
// service through port and inspects it through f and log.
struct DNSServerTest : ::testing::Test {
  asio::io_context io;
  // Without the guard, run() would return at once in both threads, since no work is queued before
  // Start.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  RouteLogCapture log;
  std::shared_ptr<FakeDNS> f;
  int port = 0;

  DNSServerTest() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~DNSServerTest() override {
    // The service is stopped and released while the io threads still run; only then is the context
    // stopped and the threads joined. f is null when SetUp skipped the test.
    if (f) (void)f->Stop();
    f.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Listens on port 0, so the kernel picks a free port, which is read back into port. A failed
  // ASSERT here returns from this helper only; the calling test goes on with port still 0.
  void Start(const std::string& v6pool = "", std::int64_t ttl = 3600) {
    auto cfg = config::GetDefaultFakeDNSConfig();
    cfg.Enabled = true;
    cfg.IPv6Pool = v6pool;
    cfg.TTL = ttl;
    f = FakeDNS::New(cfg, log.logger(), io.get_executor());
    auto r = f->Start("127.0.0.1:0");
    ASSERT_TRUE(r.ok()) << r.error().message();
    port = f->LocalEndpoint()->port();
  }

  void SetUp() override {
    // Skips every test of the fixture, including those that send only raw datagrams.
    if (testing::DigPath().empty()) GTEST_SKIP() << "dig is not installed";
  }
};

TEST_F(DNSServerTest, AnswersAWithAFakeAddress) {
  Start();
  auto a = Dig(port, "example.com", "A");
  ASSERT_TRUE(a.answered) << a.output;
  EXPECT_EQ(a.status, "NOERROR");
  EXPECT_TRUE(a.HasFlag("aa")) << a.output;
  EXPECT_TRUE(a.HasFlag("qr"));
  EXPECT_TRUE(a.HasFlag("ra"));
  EXPECT_TRUE(a.HasFlag("rd"));
  EXPECT_EQ(a.questions, 1);
  ASSERT_EQ(a.answers.size(), 1u) << a.output;
  EXPECT_EQ(a.answers[0].name, "example.com.");
  EXPECT_EQ(a.answers[0].ttl, 3600u);
  EXPECT_EQ(a.answers[0].type, "A");
  EXPECT_EQ(a.answers[0].data, "198.18.0.1");
  EXPECT_TRUE(log.Has("[DEBUG] DNS查询: example.com. (A)"));
  EXPECT_TRUE(log.Has("[DEBUG] DNS响应: example.com -> 198.18.0.1"));

  // The same name again: the same address and a hit.
  auto again = Dig(port, "example.com", "A");
  ASSERT_EQ(again.answers.size(), 1u);
  EXPECT_EQ(again.answers[0].data, "198.18.0.1");
  auto s = f->Stats();
  // The first query missed and created the mapping, the second found it: two queries, one miss,
  // one hit.
  EXPECT_EQ(s["mapping_hits"], 1u);
  EXPECT_EQ(s["mapping_misses"], 1u);
  EXPECT_EQ(s["dns_queries"], 2u);
  EXPECT_EQ(s["dns_responses"], 2u);
  EXPECT_EQ(s["dns_errors"], 0u);

  // Names are compared byte for byte.
  auto upper = Dig(port, "EXAMPLE.com", "A");
  ASSERT_EQ(upper.answers.size(), 1u);
  EXPECT_EQ(upper.answers[0].data, "198.18.0.2");
  // The connection side sees the same mapping.
  EXPECT_EQ(f->GetDomain(asio::ip::make_address("198.18.0.2")), "EXAMPLE.com");
}

TEST_F(DNSServerTest, PTRForMappedAndOtherAddresses) {
  Start("", 60);
  // This query creates the mapping that the PTR lookup needs. The TTL of 60 differs from the
  // helper's default of 3600, so the check below shows that PTR answers follow the configured
  // value.
  ASSERT_EQ(Dig(port, "example.com", "A").answers.size(), 1u);
  auto ptr = DigReverse(port, "198.18.0.1");
  EXPECT_EQ(ptr.status, "NOERROR") << ptr.output;
  ASSERT_EQ(ptr.answers.size(), 1u) << ptr.output;
  EXPECT_EQ(ptr.answers[0].name, "1.0.18.198.in-addr.arpa.");
  EXPECT_EQ(ptr.answers[0].type, "PTR");
  EXPECT_EQ(ptr.answers[0].ttl, 60u);
  EXPECT_EQ(ptr.answers[0].data, "example.com.");
  EXPECT_TRUE(log.Has("[DEBUG] PTR响应: 198.18.0.1 -> example.com"));

  for (const char* other : {"198.18.0.7", "8.8.8.8"}) {
    auto nx = DigReverse(port, other);
    EXPECT_EQ(nx.status, "NXDOMAIN") << other << nx.output;
    EXPECT_TRUE(nx.answers.empty());
  }
  // An IPv6 reverse name ends in ip6.arpa, which extractIPFromPTR does not accept.
  auto v6ptr = DigReverse(port, "fc00::1");
  EXPECT_EQ(v6ptr.status, "NXDOMAIN");
}

TEST_F(DNSServerTest, OtherTypesAndAAAAWithoutIPv6) {
  Start();
  auto mx = Dig(port, "example.com", "MX");
  EXPECT_EQ(mx.status, "NXDOMAIN") << mx.output;
  EXPECT_TRUE(mx.answers.empty());
  auto aaaa = Dig(port, "example.com", "AAAA");
  // NOERROR with no answers says the name exists but has no AAAA record; NXDOMAIN would deny the
  // name for every type, A included.
  EXPECT_EQ(aaaa.status, "NOERROR") << aaaa.output;
  EXPECT_TRUE(aaaa.answers.empty());
  EXPECT_TRUE(aaaa.HasFlag("aa"));
  EXPECT_TRUE(log.Has("[DEBUG] IPv6未启用: example.com."));
  // Neither query may use up an address.
  EXPECT_EQ(f->Stats()["mapping_total"], 0);
}

TEST_F(DNSServerTest, AAAAWithIPv6Pool) {
  Start("fc00::/64");
  auto aaaa = Dig(port, "example.com", "AAAA");
  EXPECT_EQ(aaaa.status, "NOERROR") << aaaa.output;
  ASSERT_EQ(aaaa.answers.size(), 1u) << aaaa.output;
  EXPECT_EQ(aaaa.answers[0].type, "AAAA");
  EXPECT_EQ(aaaa.answers[0].ttl, 3600u);
  auto ip = asio::ip::make_address(aaaa.answers[0].data);
  EXPECT_TRUE(f->IsFakeIP(ip));
  EXPECT_EQ(f->GetDomain(ip), "example.com");
  EXPECT_TRUE(log.Has("[DEBUG] DNS响应(IPv6): example.com -> " + aaaa.answers[0].data));
}

TEST_F(DNSServerTest, ResponsesAreIgnoredAndGarbageGetsFormErr) {
  Start();
  auto response = DnsQuery("example.com", 1);
  response[2] |= 0x80;  // QR: a response, not a query
  // Silence shows only as a timeout, so this check always waits the full 300 ms when it passes.
  EXPECT_FALSE(DnsExchange(port, response, 300ms));

  // A header followed by a name that runs past the end.
  std::vector<std::uint8_t> garbage = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'};
  // The last label claims 63 bytes but one follows, so decoding fails; the 12-byte header is
  // whole, so its ID can still be echoed.
  auto reply = DnsExchange(port, garbage);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 12u);
  EXPECT_EQ((*reply)[0], 0xab);
  EXPECT_EQ((*reply)[1], 0xcd);
  EXPECT_TRUE((*reply)[2] & 0x80);
  EXPECT_EQ((*reply)[3] & 0x0f, 1);  // FORMERR

  // Three bytes cannot hold the 12-byte header, so there is no reply at all, not even FORMERR.
  EXPECT_FALSE(DnsExchange(port, {1, 2, 3}, 300ms));
  // The server goes on answering.
  auto ok = DnsExchange(port, DnsQuery("a.example", 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[3] & 0x0f, 0);
  // Only the valid query counts; the response, the garbage and the short datagram do not.
  EXPECT_EQ(f->Stats()["dns_queries"], 1u);
}

TEST_F(DNSServerTest, SeveralQuestionsLastCodeWins) {
  Start();
  // Two questions, A then MX: both handled, the reply keeps the first.
  auto q = DnsQuery("a.example", 1);
  // Byte 5 is the low byte of the header's question count, raised from 1 to 2.
  q[5] = 2;
  auto second = DnsQuery("b.example", 15);
  // Skips the second query's 12-byte header, so only its question is appended.
  q.insert(q.end(), second.begin() + 12, second.end());
  auto reply = DnsExchange(port, q);
  ASSERT_TRUE(reply);
  // The A question alone would give code 0; the MX question, handled after it, sets 3, yet the A
  // answer stays in the reply.
  EXPECT_EQ((*reply)[3] & 0x0f, 3);   // NXDOMAIN from the MX question
  EXPECT_EQ((*reply)[5], 1);          // one question copied
  EXPECT_EQ((*reply)[7], 1);          // the A answer
  // The A question made its mapping although the reply as a whole says NXDOMAIN.
  EXPECT_EQ(f->GetDomain(asio::ip::make_address("198.18.0.1")), "a.example");
}

TEST_F(DNSServerTest, StoppedServerIsSilent) {
  Start();
  // The fixture's destructor calls Stop again on this stopped service and ignores the result.
  ASSERT_TRUE(f->Stop().ok());
  EXPECT_FALSE(DnsExchange(port, DnsQuery("a.example", 1), 300ms));
}

}  // namespace
}  // namespace torva::fakedns
