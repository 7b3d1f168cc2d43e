#include "transport/kcp/session.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "testing/tcp_harness.hpp"
#include "transport/frame.hpp"
#include "transport/kcp/kcp.hpp"
#include "testing/lossy_relay.hpp"
#include "transport/socket_conn.hpp"

namespace torva::transport::kcp {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using torva::testing::RunCoro;
using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;

Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::uint16_t PortOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads exactly n bytes, with an overall deadline.
asio::awaitable<Result<Bytes>> ReadN(Connection& c, std::size_t n) {
  Bytes out(n);
  (void)c.SetReadDeadline(Clock::now() + 20s);
  auto r = co_await ReadFull(c, asio::buffer(out));
  if (!r) co_return r.error();
  co_return out;
}

// Echoes one accepted conversation until it fails.
asio::awaitable<void> EchoOne(KCPListener& l) {
  auto conn = co_await l.Accept();
  if (!conn) co_return;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*conn)->Read(asio::buffer(buf));
    if (!n) co_return;
    auto w = co_await (*conn)->Write(asio::buffer(buf.data(), *n));
    if (!w) co_return;
  }
}

struct EchoResult {
  Bytes got;
  SessionStats client;
};

// Dials `address`, writes `data` while reading the echo back.
asio::awaitable<EchoResult> EchoThrough(std::string address, const Bytes& data) {
  auto conn = co_await DialKCP(address);
  CO_ASSERT_OK(conn);
  auto& c = **conn;
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t off = 0; off < data.size(); off += 32768) {
      auto w = co_await c.Write(asio::buffer(data.data() + off, std::min<std::size_t>(32768, data.size() - off)));
      if (!w) co_return;
    }
  };
  auto reader = [&]() -> asio::awaitable<Result<Bytes>> { co_return co_await ReadN(c, data.size()); };
  auto got = co_await (writer() && reader());
  CO_ASSERT_OK(got);
  co_return EchoResult{std::move(*got), c.Stats()};
}

struct LossCase {
  double loss;
  std::size_t bytes;
  // At low loss parity may repair every gap, leaving nothing to resend.
  bool must_retransmit;
};

class KCPLossyEcho : public ::testing::TestWithParam<LossCase> {};

TEST_P(KCPLossyEcho, EchoesByteExactThroughLossyLink) {
  const LossCase c = GetParam();
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  testing::LossyRelay relay(PortOf((*l)->Addr()), c.loss, 11);
  const Bytes data = Random(c.bytes, 1);
  std::optional<EchoResult> result;
  asio::co_spawn(io, EchoOne(**l), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await EchoThrough(relay.address(), data);
    (*l)->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(60s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->got == data);
  EXPECT_GT(relay.dropped(), 100u);
  // Losses were repaired by parity and, when parity was not enough, by
  // retransmission.
  EXPECT_GT(result->client.fec.recovered, 0u);
  if (c.must_retransmit) {
    EXPECT_GT(result->client.retransmissions, 0u);
  }
  EXPECT_EQ(result->client.fec.errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, KCPLossyEcho,
                         ::testing::Values(LossCase{0.03, 6 << 20, false}, LossCase{0.10, 16 << 20, true}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.loss * 100)) +
                                  "percent";
                         });

// A plain UDP socket playing a peer by hand.
struct RawPeer {
  int fd;
  sockaddr_in to{};
  explicit RawPeer(std::uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd); }
  void Send(const Bytes& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::optional<Bytes> Recv() {
    Bytes b(2048);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
};

Bytes RawPush(std::uint32_t conv, std::uint32_t sn, const std::string& payload) {
  Bytes d(kHeaderSize);
  EncodeHeader(d.data(), {conv, kCmdPush, 0, 1024, 100, sn, 0,
                          static_cast<std::uint32_t>(payload.size())});
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Runs `body` against a listener on an io_context with a time limit.
template <class F>
void WithListener(F body, KCPListenerOptions opts = {}) {
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0", opts);
  ASSERT_TRUE(l.ok()) << l.error().message();
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body(**l);
    done = true;
    (*l)->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(20s);
  EXPECT_TRUE(done);
}

TEST(KCPListener, AcceptsRawKcpAndAnswersFecFramed) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    RawPeer peer(PortOf(l.Addr()));
    peer.Send(RawPush(0x01020304, 0, "hello"));
    auto conn = co_await l.Accept();
    CO_ASSERT_OK(conn);
    EXPECT_EQ((*conn)->conv(), 0x01020304u);
    auto got = co_await ReadN(**conn, 5);
    CO_ASSERT_OK(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "hello");
    EXPECT_EQ((*conn)->Stats().raw_in, 1u);
    // The ACK comes back as FEC data shard 0.
    std::optional<Bytes> reply;
    for (int i = 0; i < 10 && !reply; ++i) {
      co_await Sleep(20ms);
      reply = peer.Recv();
    }
    CO_ASSERT_TRUE(reply);
    CO_ASSERT_TRUE(reply->size() == 8 + kHeaderSize);
    EXPECT_EQ(GetU32(reply->data()), 0u);
    EXPECT_EQ(GetU16(reply->data() + 4), kTypeData);
    EXPECT_EQ(GetU16(reply->data() + 6), 2 + kHeaderSize);
    const SegmentHeader ack = DecodeHeader(reply->data() + 8);
    EXPECT_EQ(ack.conv, 0x01020304u);
    EXPECT_EQ(ack.cmd, kCmdAck);
    EXPECT_EQ(ack.sn, 0u);
    EXPECT_EQ(ack.ts, 100u);
    EXPECT_EQ(ack.una, 1u);
  });
}

// A listener on several workers binds one socket per worker on one port:
// conversations from many peers spread over the workers, each runs wholly
// on the worker its socket belongs to, and all echo byte-exact.
TEST(KCPListener, ConversationsSpreadOverTheWorkersSockets) {
  constexpr int kWorkers = 4, kClients = 16;
  // Made first and so destroyed last: a socket's receive loop still
  // pending on a worker at the end holds the listener's accept queue,
  // whose channel belongs to `io`.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> workers;
  for (int i = 0; i < kWorkers; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(loops.back()->get_executor());
  }
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0", {}, workers);
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::mutex mu;
  std::set<asio::io_context*> used;
  int echoed = 0;
  std::atomic<int> echoes_ended{0};
  // Each accepted conversation echoes on its own executor, and notes the
  // worker that executor belongs to.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kClients; ++i) {
      auto c = co_await (*l)->Accept();
      CO_ASSERT_OK(c);
      auto ex = (*c)->executor();
      asio::co_spawn(ex, [conn = std::shared_ptr<KCPConnection>(std::move(*c)), &mu, &used,
                          &loops, &echoes_ended]() -> asio::awaitable<void> {
        for (auto& loop : loops) {
          if (loop->get_executor().running_in_this_thread()) {
            std::lock_guard lk(mu);
            used.insert(loop.get());
          }
        }
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          auto n = co_await conn->Read(asio::buffer(buf));
          if (!n) break;
          if (!(co_await conn->Write(asio::buffer(buf.data(), *n)))) break;
        }
        ++echoes_ended;
      }, asio::detached);
    }
  }, asio::detached);
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      const Bytes data = Random(256 * 1024, static_cast<std::uint32_t>(40 + i));
      EchoResult r = co_await EchoThrough((*l)->Addr(), data);
      EXPECT_TRUE(r.got == data);
      if (++echoed == kClients) (*l)->Close();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    threads.emplace_back([&loop] {
      auto guard = asio::make_work_guard(*loop);
      loop->run_for(30s);
    });
  }
  io.run_for(30s);
  // The workers finish their echoes (ended by the listener's close) before
  // they stop, so no coroutine outlives what it refers to.
  for (int i = 0; i < 1000 && echoes_ended < kClients; ++i) std::this_thread::sleep_for(10ms);
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(echoed, kClients);
  EXPECT_EQ(echoes_ended, kClients);
  // 16 peers all hashed onto one of four sockets: odds 4^-15.
  EXPECT_GE(used.size(), 2u);
}

TEST(KCPListener, NewConvWithSnZeroReplacesTheSession) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    RawPeer peer(PortOf(l.Addr()));
    peer.Send(RawPush(1, 0, "a"));
    auto first = co_await l.Accept();
    CO_ASSERT_OK(first);
    // Another conv mid-stream from the same address is ignored ...
    peer.Send(RawPush(2, 5, "b"));
    // ... one starting at sn 0 takes the address over.
    peer.Send(RawPush(3, 0, "c"));
    auto second = co_await l.Accept();
    CO_ASSERT_OK(second);
    EXPECT_EQ((*second)->conv(), 3u);
    auto got = co_await ReadN(**second, 1);
    CO_ASSERT_OK(got);
    EXPECT_EQ((*got)[0], 'c');
    Bytes buf(16);
    auto old = co_await (*first)->Read(asio::buffer(buf));  // "a", then the end
    CO_ASSERT_OK(old);
    auto end = co_await (*first)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(end.ok());
    EXPECT_NE(end.error().message().find("replaced"), std::string::npos) << end.error().message();
  });
}

TEST(KCPSession, DeadServerFailsTheConnection) {
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  KCPOptions opts;
  opts.kcp.rto_initial = 30;
  opts.no_answer_limit = 300ms;
  std::optional<Error> err;
  Clock::duration took{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP(addr, opts);
    CO_ASSERT_OK(conn);
    const auto t0 = Clock::now();
    auto w = co_await (*conn)->Write(asio::buffer("ping", 4));
    CO_ASSERT_OK(w);
    Bytes buf(16);
    auto r = co_await (*conn)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    err = r.error();
    took = Clock::now() - t0;
    auto w2 = co_await (*conn)->Write(asio::buffer("x", 1));
    EXPECT_FALSE(w2.ok());
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), ErrDeadLink().message());
  EXPECT_TRUE(err->IsTimeout());
  // The limit, not a count of retransmissions, decides.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
}

// The server's socket closes while data flows both ways: the kernel
// refuses what the client sends next, and that ends the conversation at
// once instead of after the dead-link retransmissions (or never, with
// nothing outstanding).
TEST(KCPSession, ServerSocketClosedMidTransferFailsTheClientSoon) {
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  asio::co_spawn(io, EchoOne(**l), asio::detached);
  std::optional<Error> read_err, write_err;
  Clock::duration took{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP((*l)->Addr());
    CO_ASSERT_OK(conn);
    auto& c = **conn;
    const Bytes chunk = Random(16384, 3);
    TimePoint gone{};
    auto writer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5000; ++i) {
        auto w = co_await c.Write(asio::buffer(chunk));
        if (!w) {
          write_err = w.error();
          co_return;
        }
        co_await Sleep(1ms);
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(65536);
      std::size_t echoed = 0;
      for (;;) {
        auto n = co_await c.Read(asio::buffer(buf));
        if (!n) {
          read_err = n.error();
          took = Clock::now() - gone;
          co_return;
        }
        echoed += *n;
        if (echoed >= 256 * 1024 && gone == TimePoint{}) {
          gone = Clock::now();
          (*l)->Close();
          l->reset();  // the last owner: the server's socket closes
        }
      }
    };
    co_await (writer() && reader());
    EXPECT_TRUE(c.Close().ok());
    EXPECT_TRUE(c.Close().ok());
    EXPECT_FALSE((co_await c.Write(asio::buffer("x", 1))).ok());
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(20s);
  ASSERT_TRUE(read_err);
  ASSERT_TRUE(write_err);
  EXPECT_EQ(read_err->code().value(), ECONNREFUSED) << read_err->message();
  EXPECT_NE(read_err->message().find("refused"), std::string::npos) << read_err->message();
  EXPECT_EQ(write_err->message(), read_err->message());
  EXPECT_LT(took, 2s);
}

// A server that is there but never answers: with nothing outstanding KCP
// itself would wait for ever, so each call is bounded by its limit.
struct SilentCase {
  const char* name;
  bool write;
};

class KCPSilentServer : public ::testing::TestWithParam<SilentCase> {};

TEST_P(KCPSilentServer, CallFailsWithTimeoutAfterItsLimit) {
  const bool write = GetParam().write;
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  KCPOptions opts;
  opts.kcp.snd_wnd = 8;        // a write soon has to wait for the window
  opts.no_answer_limit = {};  // no verdict on the silent peer meanwhile
  (write ? opts.write_timeout : opts.read_timeout) = 150ms;
  std::optional<Error> err;
  Clock::duration took{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP(addr, opts);
    CO_ASSERT_OK(conn);
    const auto t0 = Clock::now();
    if (write) {
      const Bytes data = Random(200000, 5);
      auto w = co_await (*conn)->Write(asio::buffer(data));
      CO_ASSERT_FALSE(w.ok());
      err = w.error();
    } else {
      Bytes buf(16);
      auto r = co_await (*conn)->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(r.ok());
      err = r.error();
    }
    took = Clock::now() - t0;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsTimeout()) << err->message();
  EXPECT_EQ(err->message(), Error::Timeout().message());
  EXPECT_GE(took, 140ms);
}

INSTANTIATE_TEST_SUITE_P(Calls, KCPSilentServer,
                         ::testing::Values(SilentCase{"Read", false}, SilentCase{"Write", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Traffic, then the server's side of the conversation closes: nothing
// refuses and nothing more comes (KCP has no close on the wire), so the
// client's window probes go unanswered and end it once the no-answer limit
// has passed since the first. A live peer answers, and the quiet
// conversation probes ever more rarely.
struct QuietCase {
  const char* name;
  bool server_closes;
};

class KCPQuietAfterTraffic : public ::testing::TestWithParam<QuietCase> {};

TEST_P(KCPQuietAfterTraffic, ProbesTellAForgottenConversationFromAnIdleOne) {
  const bool server_closes = GetParam().server_closes;
  KCPOptions opts;
  opts.probe_after = 100ms;
  opts.probe_quiet_max = 800ms;
  opts.no_answer_limit = 600ms;
  std::optional<Error> err;
  Clock::duration took{};
  std::uint64_t quiet_out = 0;
  WithListener([&](KCPListener& l) -> asio::awaitable<void> {
    auto client = co_await DialKCP(l.Addr(), opts);
    CO_ASSERT_OK(client);
    auto& c = **client;
    CO_ASSERT_OK(co_await c.Write(asio::buffer("ping", 4)));
    auto server = co_await l.Accept();
    CO_ASSERT_OK(server);
    CO_ASSERT_OK(co_await ReadN(**server, 4));
    CO_ASSERT_OK(co_await (*server)->Write(asio::buffer("pong", 4)));
    CO_ASSERT_OK(co_await ReadN(c, 4));
    if (server_closes) {
      EXPECT_TRUE((*server)->Close().ok());
    }
    co_await Sleep(30ms);  // the ACK of "pong" has left
    const auto out0 = c.Stats().datagrams_out;
    const auto t0 = Clock::now();
    (void)c.SetReadDeadline(Clock::now() + 1500ms);
    Bytes buf(16);
    auto r = co_await c.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    err = r.error();
    took = Clock::now() - t0;
    quiet_out = c.Stats().datagrams_out - out0;
  });
  ASSERT_TRUE(err);
  if (server_closes) {
    EXPECT_EQ(err->message(), ErrNoAnswer().message());
    EXPECT_TRUE(err->IsTimeout());
    // 100 ms of quiet, then probes 100 ms apart (twice the RTO, at least
    // 100 ms) for the 600 ms of the limit.
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 1200ms);
    EXPECT_GE(quiet_out, 5u);
    EXPECT_LE(quiet_out, 7u + 2 * kParityShards);
  } else {
    EXPECT_EQ(err->message(), Error::Timeout().message());  // the deadline, not a verdict
    EXPECT_GE(took, 1400ms);
    // Answered probes after 100, 200, 400 and 800 ms of quiet, not one
    // every 50 ms (a parity group may close among them).
    EXPECT_GE(quiet_out, 3u);
    EXPECT_LE(quiet_out, 4u + kParityShards);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, KCPQuietAfterTraffic,
                         ::testing::Values(QuietCase{"ServerClosed", true},
                                           QuietCase{"ServerIdle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle conversation whose probes have backed off to their cap still
// notices a server that vanished without a word (nothing refuses, nothing
// answers) within the cap plus the no-answer limit.
TEST(KCPSession, IdleConversationNoticesAVanishedServerWithinItsBound) {
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  testing::LossyRelay relay(PortOf((*l)->Addr()), 0.0, 8);
  KCPOptions opts;
  opts.probe_after = 50ms;
  opts.probe_quiet_max = 400ms;
  opts.no_answer_limit = 600ms;
  std::optional<Error> err;
  Clock::duration took{};
  asio::co_spawn(io, EchoOne(**l), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP(relay.address(), opts);
    CO_ASSERT_OK(conn);
    auto& c = **conn;
    CO_ASSERT_OK(co_await c.Write(asio::buffer("ping", 4)));
    CO_ASSERT_OK(co_await ReadN(c, 4));
    co_await Sleep(1500ms);  // answered probes after 50, 100, 200, 400, 400 ms of quiet
    relay.set_loss(1.0);
    const auto t0 = Clock::now();
    (void)c.SetReadDeadline(Clock::now() + 5s);
    Bytes buf(16);
    auto r = co_await c.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    err = r.error();
    took = Clock::now() - t0;
    (*l)->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), ErrNoAnswer().message());
  EXPECT_GE(took, opts.no_answer_limit);
  EXPECT_LT(took, opts.probe_quiet_max + opts.no_answer_limit + 400ms);
}

// The link drops everything for a while in the middle of an echo, with the
// default settings: an outage of 5 s (a Wi-Fi hand-over) ends nothing and
// the echo completes byte-exact; one that does not end is given up on once
// the no-answer limit has passed since the last datagram.
struct OutageCase {
  const char* name;
  Clock::duration outage;  // zero: for ever
};

class KCPOutage : public ::testing::TestWithParam<OutageCase> {};

TEST_P(KCPOutage, ShortOutageEndsNothingALastingOneEndsTheConversation) {
  const Clock::duration outage = GetParam().outage;
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  testing::LossyRelay relay(PortOf((*l)->Addr()), 0.0, 5);
  const Bytes data = Random(4 << 20, 6);
  std::optional<Result<Bytes>> got;
  TimePoint cut{}, ended{};
  asio::co_spawn(io, EchoOne(**l), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP(relay.address());
    CO_ASSERT_OK(conn);
    auto& c = **conn;
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t off = 0; off < data.size(); off += 16384) {
        if (off == data.size() / 4) {
          relay.set_loss(1.0);
          cut = Clock::now();
          if (outage != Clock::duration{}) {
            co_await Sleep(outage);
            relay.set_loss(0.0);
          }
        }
        auto w = co_await c.Write(asio::buffer(data.data() + off, std::min<std::size_t>(16384, data.size() - off)));
        if (!w) co_return;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes out(data.size());
      (void)c.SetReadDeadline(Clock::now() + 40s);
      auto r = co_await ReadFull(c, asio::buffer(out));
      ended = Clock::now();
      if (r) {
        got = std::move(out);
      } else {
        got = r.error();
      }
    };
    co_await (writer() && reader());
    (*l)->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(45s);
  ASSERT_TRUE(got);
  ASSERT_NE(cut, TimePoint{});
  if (outage != Clock::duration{}) {
    ASSERT_TRUE(got->ok()) << got->error().message();
    EXPECT_TRUE(**got == data);
  } else {
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message(), ErrDeadLink().message());
    const KCPOptions defaults;
    EXPECT_GE(ended - cut, defaults.no_answer_limit - 100ms);
    EXPECT_LT(ended - cut, defaults.no_answer_limit + 2s);
  }
}

INSTANTIATE_TEST_SUITE_P(Outages, KCPOutage,
                         ::testing::Values(OutageCase{"FiveSeconds", 5s},
                                           OutageCase{"Lasting", Clock::duration{}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Idle conversations over a link losing 30 % each way, quiet spell after
// quiet spell: a probe is answered with odds 0.49, and the rule that ended
// a conversation after four unanswered probes ended one spell in fifteen.
// Under the no-answer limit (default, with the probes it holds) none ends.
TEST(KCPSession, IdleConversationsSurviveQuietSpellsAtThirtyPercentLoss) {
  constexpr int kConversations = 12;
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::vector<std::unique_ptr<testing::LossyRelay>> relays;
  for (int i = 0; i < kConversations; ++i) {
    relays.push_back(std::make_unique<testing::LossyRelay>(PortOf((*l)->Addr()), 0.30,
                                                           static_cast<std::uint32_t>(100 + i)));
  }
  KCPOptions opts;
  opts.probe_after = 20ms;  // a new quiet spell as soon as a probe is answered
  opts.probe_quiet_max = 20ms;
  int idle_ended = 0, verdicts = 0;
  std::uint64_t probes = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < kConversations; ++i) asio::co_spawn(io, EchoOne(**l), asio::detached);
  auto finish = [&](std::optional<std::string> verdict) {
    if (verdict) {
      ++verdicts;
      errors.push_back(*verdict);
    } else {
      ++idle_ended;
    }
    if (idle_ended + verdicts == kConversations) (*l)->Close();
  };
  auto one = [&](int i) -> asio::awaitable<void> {
    auto conn = co_await DialKCP(relays[static_cast<std::size_t>(i)]->address(), opts);
    CO_ASSERT_OK(conn);
    auto& c = **conn;
    auto w = co_await c.Write(asio::buffer("ping", 4));
    auto echo = co_await ReadN(c, 4);
    if (!w || !echo) co_return finish(!w ? w.error().message() : echo.error().message());
    const auto out0 = c.Stats().datagrams_out;
    (void)c.SetReadDeadline(Clock::now() + 8s);
    Bytes buf(16);
    auto r = co_await c.Read(asio::buffer(buf));
    probes += c.Stats().datagrams_out - out0;
    if (!r && r.error().message() == Error::Timeout().message()) {
      finish(std::nullopt);
    } else {
      finish(r ? "read data" : r.error().message());
    }
  };
  for (int i = 0; i < kConversations; ++i) {
    asio::co_spawn(io, one(i), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  }
  io.run_for(20s);
  EXPECT_EQ(verdicts, 0) << ::testing::PrintToString(errors);
  EXPECT_EQ(idle_ended, kConversations);
  // Hundreds of spells (each costs two probes on average), which the old
  // rule would have survived with odds below 0.935^300 = 2e-9.
  EXPECT_GT(probes, 600u);
  std::cout << "[ quiet spells ] " << probes << " probes, none ended a conversation\n";
}

TEST(KCPSession, DeadlinesAndCloseEndPendingOperations) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    auto conn = co_await DialKCP(l.Addr());
    CO_ASSERT_OK(conn);
    auto& c = **conn;
    Bytes buf(16);
    // A passed deadline fails at once, a near one after waiting.
    (void)c.SetReadDeadline(Clock::now() - 1ms);
    auto r1 = co_await c.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r1.ok());
    EXPECT_TRUE(r1.error().IsTimeout());
    const auto t0 = Clock::now();
    (void)c.SetReadDeadline(Clock::now() + 50ms);
    auto r2 = co_await c.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r2.ok());
    EXPECT_TRUE(r2.error().IsTimeout());
    EXPECT_GE(Clock::now() - t0, 45ms);
    // Close while a read waits: it fails as closed; Close again is fine.
    (void)c.SetReadDeadline({});
    auto closer = [&]() -> asio::awaitable<void> {
      co_await Sleep(30ms);
      EXPECT_TRUE(c.Close().ok());
    };
    auto r3 = co_await (c.Read(asio::buffer(buf)) && closer());
    CO_ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().message(), ErrClosed().message());
    EXPECT_TRUE(c.Close().ok());
    auto w = co_await c.Write(asio::buffer("x", 1));
    EXPECT_FALSE(w.ok());
  });
}

// The waits a relay uses before borrowing a buffer: readable once bytes
// are in, bounded by the read deadline, ended by Close.
TEST(KCPSession, WaitReadableAndWritable) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    auto client = co_await DialKCP(l.Addr());
    CO_ASSERT_OK(client);
    auto& c = **client;
    CO_ASSERT_OK(co_await c.WaitWritable());
    CO_ASSERT_OK(co_await c.Write(asio::buffer("hi", 2)));
    auto server = co_await l.Accept();
    CO_ASSERT_OK(server);
    (void)(*server)->SetReadDeadline(Clock::now() + 5s);
    CO_ASSERT_OK(co_await (*server)->WaitReadable());
    auto hi = co_await ReadN(**server, 2);  // the wait took nothing out
    CO_ASSERT_OK(hi);
    EXPECT_EQ(std::string(hi->begin(), hi->end()), "hi");

    const auto t0 = Clock::now();
    (void)c.SetReadDeadline(Clock::now() + 50ms);
    auto timed = co_await c.WaitReadable();
    CO_ASSERT_FALSE(timed.ok());
    EXPECT_TRUE(timed.error().IsTimeout());
    EXPECT_GE(Clock::now() - t0, 45ms);

    (void)c.SetReadDeadline({});
    auto closer = [&]() -> asio::awaitable<void> {
      co_await Sleep(30ms);
      EXPECT_TRUE(c.Close().ok());
    };
    auto closed = co_await (c.WaitReadable() && closer());
    CO_ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), ErrClosed().message());
    auto w = co_await c.WaitWritable();
    EXPECT_FALSE(w.ok());
  });
}

TEST(KCPSession, CloseWriteEndsTheConversationOnceAcknowledged) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    auto client = co_await DialKCP(l.Addr());
    CO_ASSERT_OK(client);
    CO_ASSERT_OK(co_await (*client)->Write(asio::buffer("hi", 2)));
    auto server = co_await l.Accept();
    CO_ASSERT_OK(server);
    const Bytes data = Random(300000, 4);
    CO_ASSERT_OK(co_await (*server)->Write(asio::buffer(data)));
    CO_ASSERT_OK((*server)->CloseWrite());
    EXPECT_FALSE((co_await (*server)->Write(asio::buffer("x", 1))).ok());
    auto got = co_await ReadN(**client, data.size());
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
    // The server still hands out what it had received, then the end.
    auto hi = co_await ReadN(**server, 2);
    CO_ASSERT_OK(hi);
    Bytes buf(16);
    (void)(*server)->SetReadDeadline(Clock::now() + 5s);
    auto end = co_await (*server)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().IsEof()) << end.error().message();
  });
}

TEST(KCPListener, SilentClientIsDroppedAfterTheIdleLimit) {
  KCPListenerOptions opts;
  opts.session.idle_timeout = 200ms;
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    RawPeer peer(PortOf(l.Addr()));
    peer.Send(RawPush(9, 0, "z"));
    auto conn = co_await l.Accept();
    CO_ASSERT_OK(conn);
    Bytes buf(16);
    CO_ASSERT_OK(co_await (*conn)->Read(asio::buffer(buf)));
    const auto t0 = Clock::now();
    auto r = co_await (*conn)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_GE(Clock::now() - t0, 150ms);
  }, opts);
}

// KCP has no close: a client that closed its conversation's socket shows
// only as the port-unreachable answer to the server's next datagram, and
// that ends the server's session at once rather than after its limits.
TEST(KCPListener, ClosedClientPortEndsTheSessionAtOnce) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    std::optional<RawPeer> peer(std::in_place, PortOf(l.Addr()));
    peer->Send(RawPush(11, 0, "z"));
    auto conn = co_await l.Accept();
    CO_ASSERT_OK(conn);
    Bytes buf(16);
    CO_ASSERT_OK(co_await (*conn)->Read(asio::buffer(buf)));
    peer.reset();
    const auto t0 = Clock::now();
    CO_ASSERT_OK(co_await (*conn)->Write(asio::buffer(std::string_view("reply"))));
    auto r = co_await (*conn)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().IsTimeout()) << r.error().message();
    EXPECT_LT(Clock::now() - t0, 2s);
  });
}

// A dialled conversation and the listener's side of it, which has read the
// client's first bytes.
using Talk = std::pair<std::unique_ptr<KCPConnection>, std::unique_ptr<KCPConnection>>;
asio::awaitable<Result<Talk>> Talking(KCPListener& l) {
  auto client = co_await DialKCP(l.Addr());
  if (!client) co_return client.error();
  if (auto w = co_await (*client)->Write(asio::buffer(std::string_view("hi"))); !w) {
    co_return w.error();
  }
  auto conn = co_await l.Accept();
  if (!conn) co_return conn.error();
  if (auto r = co_await ReadN(**conn, 2); !r) co_return r.error();
  co_return Talk(std::move(*client), std::move(*conn));
}

// A dialled conversation that closes (a tunnel whose application went)
// ends the listener's session within a tick or so, though the listener
// neither probes nor writes: nothing holds it, nor the tunnel behind it,
// for its idle limit.
TEST(KCPListener, ClosedDialledConversationEndsTheSessionSoon) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    auto pair = co_await Talking(l);
    CO_ASSERT_OK(pair);
    auto& [client, conn] = *pair;
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("ok"))));
    CO_ASSERT_OK(co_await ReadN(*client, 2));
    const auto t0 = Clock::now();
    client.reset();
    (void)conn->SetReadDeadline(Clock::now() + 5s);
    Bytes buf(16);
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().IsTimeout()) << r.error().message();
    EXPECT_LT(Clock::now() - t0, 1s);
  });
}

// A dialled conversation gives up its port as it closes, though the
// connection object lives on: the server's answer to the closing probe must
// meet a closed port, not a socket that still reads and ignores it.
TEST(KCPListener, AClosedDialledConversationGivesUpItsPortAtOnce) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    auto pair = co_await Talking(l);
    CO_ASSERT_OK(pair);
    auto& [client, conn] = *pair;
    CO_ASSERT_OK(client->Close());
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("x"))));
    (void)conn->SetReadDeadline(Clock::now() + 2s);
    Bytes buf(16);
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().IsTimeout()) << r.error().message();
  });
}

// The listener's socket serves every client, and the system reports a
// closed client port to whichever send comes next. That send, to a live
// client, still leaves: dropped, it would wait a retransmission timeout.
TEST(KCPListener, AClosedClientPortCostsAnotherClientNothing) {
  WithListener([](KCPListener& l) -> asio::awaitable<void> {
    std::optional<RawPeer> gone(std::in_place, PortOf(l.Addr()));
    RawPeer live(PortOf(l.Addr()));
    gone->Send(RawPush(31, 0, "a"));
    live.Send(RawPush(32, 0, "b"));
    auto first = co_await l.Accept();
    CO_ASSERT_OK(first);
    auto second = co_await l.Accept();
    CO_ASSERT_OK(second);
    auto& to_gone = (*first)->conv() == 31u ? *first : *second;
    auto& to_live = (*first)->conv() == 31u ? *second : *first;
    CO_ASSERT_OK(co_await ReadN(*to_gone, 1));
    CO_ASSERT_OK(co_await ReadN(*to_live, 1));
    gone.reset();
    // The first draws the port-unreachable; the second is the next send.
    CO_ASSERT_OK(co_await to_gone->Write(asio::buffer(std::string_view("x"))));
    CO_ASSERT_OK(co_await to_live->Write(asio::buffer(std::string_view("y"))));
    bool pushed = false;
    for (int i = 0; i < 5 && !pushed; ++i) {
      auto d = live.Recv();
      if (!d) continue;
      for (std::size_t off = 8; off + kHeaderSize <= d->size();) {
        const SegmentHeader h = DecodeHeader(d->data() + off);
        if (h.cmd == kCmdPush && h.len == 1 && d->size() > off + kHeaderSize &&
            d->at(off + kHeaderSize) == 'y') {
          pushed = true;
        }
        off += kHeaderSize + h.len;
      }
    }
    EXPECT_TRUE(pushed);
    EXPECT_EQ(to_live->Stats().send_drops, 0u);
  });
}

// A window's burst leaves in runs the kernel cuts into datagrams; the peer
// must still see one FEC shard per datagram, in order, each carrying its
// own whole KCP segment.
TEST(KCPSession, BurstArrivesAsOneShardPerDatagramInOrder) {
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  const Bytes data = Random(100000, 5);
  std::vector<Bytes> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP(addr);
    CO_ASSERT_OK(conn);
    CO_ASSERT_OK(co_await (*conn)->Write(asio::buffer(data)));
    // Until a peer tells its window, a sender has 32 segments in flight.
    Bytes buf(2048);
    while (got.size() < 41) {
      asio::steady_timer limit(io, 2s);
      limit.async_wait([&](boost::system::error_code ec) { if (!ec) peer.cancel(); });
      auto [ec, n] = co_await peer.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      CO_ASSERT_FALSE(ec);
      got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(10s);
  ASSERT_EQ(got.size(), 41u);
  Bytes payload;
  std::uint32_t sn = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Bytes& d = got[i];
    ASSERT_GE(d.size(), kFecOverhead) << i;
    EXPECT_EQ(GetU32(d.data()), i);
    if (i % kTotalShards >= kDataShards) {
      EXPECT_EQ(GetU16(d.data() + 4), kTypeParity) << i;
      EXPECT_EQ(d.size(), 1350u) << i;
      continue;
    }
    EXPECT_EQ(GetU16(d.data() + 4), kTypeData) << i;
    EXPECT_EQ(d.size(), 1350u) << i;
    ASSERT_EQ(GetU16(d.data() + 6), d.size() - kFecHeaderSize) << i;
    const SegmentHeader h = DecodeHeader(d.data() + kFecOverhead);
    EXPECT_EQ(h.cmd, kCmdPush);
    EXPECT_EQ(h.sn, sn++);
    ASSERT_EQ(kFecOverhead + kHeaderSize + h.len, d.size()) << i;
    payload.insert(payload.end(), d.begin() + kFecOverhead + kHeaderSize, d.end());
  }
  EXPECT_EQ(sn, 32u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin()));
}

// Whether this process's heap figures come from glibc's allocator (not
// under the sanitizers, which bring their own).
bool HeapCounted() {
  const auto before = ::mallinfo2().uordblks;
  std::vector<std::unique_ptr<char[]>> probe;
  for (int i = 0; i < 64; ++i) probe.push_back(std::make_unique<char[]>(4096));
  return ::mallinfo2().uordblks >= before + 64 * 4096;
}

std::size_t HeapInUse() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Conversations that have gone quiet keep no batch buffers, windows or
// preallocated FEC groups: what is left is the session itself, the shards
// of the unfinished FEC groups and the unfinished parity, tens of KiB for
// both ends together where a single batch buffer would add 48 KiB.
TEST(KCPSession, IdleConversationsHoldLittleMemory) {
  if (!HeapCounted()) GTEST_SKIP() << "heap figures need glibc's allocator";
  constexpr int kConversations = 40;
  constexpr std::size_t kBytes = 5000;  // four segments each way
  std::optional<std::size_t> per_conversation;
  WithListener([&](KCPListener& l) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<KCPConnection>> clients, servers;
    // One echoed exchange on an open conversation.
    auto exchange = [&]() -> asio::awaitable<void> {
      auto c = co_await DialKCP(l.Addr());
      CO_ASSERT_OK(c);
      const Bytes data = Random(kBytes, static_cast<std::uint32_t>(clients.size()));
      CO_ASSERT_OK(co_await (*c)->Write(asio::buffer(data)));
      auto s = co_await l.Accept();
      CO_ASSERT_OK(s);
      auto in = co_await ReadN(**s, kBytes);
      CO_ASSERT_OK(in);
      CO_ASSERT_OK(co_await (*s)->Write(asio::buffer(*in)));
      auto back = co_await ReadN(**c, kBytes);
      CO_ASSERT_OK(back);
      CO_ASSERT_TRUE(*back == data);
      clients.push_back(std::move(*c));
      servers.push_back(std::move(*s));
    };
    co_await exchange();  // what is set up once per thread
    co_await Sleep(100ms);
    const std::size_t before = HeapInUse();
    for (int i = 0; i < kConversations; ++i) co_await exchange();
    co_await Sleep(200ms);  // every ACK out, nothing left to resend
    const std::size_t after = HeapInUse();
    per_conversation = after > before ? (after - before) / kConversations : 0;
  });
  ASSERT_TRUE(per_conversation);
  EXPECT_LT(*per_conversation, 64u * 1024) << *per_conversation << " bytes per idle conversation";
}

TEST(KCPTransport, DialOpensWithoutSendingAndFailsOnBadAddress) {
  KCPTransport t;
  EXPECT_EQ(t.Name(), "kcp");
  auto bad = RunCoro([&]() { return t.Dial(DialContext{}, "127.0.0.1"); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "dial udp: address 127.0.0.1: missing port in address");
  // A passed context still opens the conversation.
  asio::io_context io;
  bool checked = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ok = co_await t.Dial(DialContext{Clock::now() - 1s}, "127.0.0.1:9");
    CO_ASSERT_OK(ok);
    EXPECT_EQ((*ok)->RemoteAddr(), "127.0.0.1:9");
    EXPECT_TRUE((*ok)->LocalAddr().starts_with("127.0.0.1:"));
    checked = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(5s);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(io.stopped());  // closing the connection ended its receive loop
}

}  // namespace
}  // namespace torva::transport::kcp
