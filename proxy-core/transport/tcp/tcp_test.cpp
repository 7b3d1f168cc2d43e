/*
 * Runs the TCP dialler and its connection against real loopback servers: error texts, socket
 * options, deadlines, echo, framing and closing. Most tests start a TcpTestServer with a session
 * function (Echo, Silent or a lambda), dial it with a bound from In, and drive the client as a
 * coroutine through RunCoro. Deadline tests pass shorter timeouts to the TCPTransport constructor,
 * because the default read timeout is 300 s. The server is declared before the RunCoro call, so it
 * outlives the client coroutine that refers to it.
 */
#include "transport/tcp/tcp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <iostream>
#include <thread>

#include "testing/process.hpp"
#include "testing/tcp_harness.hpp"
#include "transport/frame.hpp"

namespace torva::transport::tcp {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using torva::testing::RunCoro;
using torva::testing::TcpTestServer;
using Socket = asio::ip::tcp::socket;

// as_tuple turns the wait's error into a value, so a cancelled sleep returns early instead of
// throwing into the test.
asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The bound is absolute and starts when In is called: In(5s) is the instant five seconds from that
// call, not five seconds from when the dial begins.
DialContext In(Clock::duration d) { return DialContext{Clock::now() + d}; }

// A session that echoes until the client closes.
void Echo(Socket& s) {
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    // read_some returns whatever has arrived, so one client write may come back in several pieces.
    // Clients that need an exact count collect it with ReadFull.
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    asio::write(s, asio::buffer(buf, n), ec);
    if (ec) return;
  }
}

// A session that stays silent and waits for the client to go.
void Silent(Socket& s) { testing::ReadToEnd(s); }

TEST(TCPTransport, Name) { EXPECT_EQ(TCPTransport().Name(), "tcp"); }

// Nothing is expected to listen on the port, so the loopback connect is refused at once.
TEST(TCPTransport, DialToClosedPortFailsUnwrapped) {
  const int port = testing::FreeTcpPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto r = RunCoro([&]() { return TCPTransport().Dial(In(5s), address); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code().value(), ECONNREFUSED);
  // The expected text is built from the code's own message, so the test doesn't depend on the
  // platform's wording.
  EXPECT_EQ(r.error().message(),
            fmt::format("dial tcp {}: connect: {}", address, r.error().code().message()));
  // A null cause shows that no layer wrapped the dialler's error.
  EXPECT_EQ(r.error().cause(), nullptr);
}

struct AddressErrorCase {
  std::string address;
  std::string error;
};

TEST(TCPTransport, BadAddresses) {
  // An IPv6 literal without brackets can't be told apart from its port, hence the colon error. An
  // out-of-range port is reported by itself, 99999, without its host.
  const AddressErrorCase cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = RunCoro([&]() { return TCPTransport().Dial(In(5s), c.address); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The .invalid top-level domain is reserved and never resolves, so the lookup has to fail. Only
// the prefix is compared, since the rest is the resolver's own text.
TEST(TCPTransport, UnknownHostFailsWithLookupError) {
  auto r = RunCoro([&]() { return TCPTransport().Dial(In(10s), "no-such-host.invalid:80"); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("dial tcp: lookup no-such-host.invalid: "))
      << r.error().message();
}

// The server really listens, so the failure can come only from the deadline, which passed one
// millisecond before the dial.
TEST(TCPTransport, PassedDialDeadlineTimesOut) {
  TcpTestServer server("127.0.0.1", Silent);
  auto r = RunCoro(
      [&]() { return TCPTransport().Dial(DialContext{Clock::now() - 1ms}, server.address()); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().message(), "dial tcp " + server.address() + ": i/o timeout");
}

struct DialCase {
  std::string listen;  // the server's address
  std::string host;    // the host part the client dials
  std::string remote;  // the expected RemoteAddr host part
};

TEST(TCPTransport, DialsLiteralsAndNamesAndEchoes) {
  const DialCase cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "[::1]", "[::1]"},
      {"127.0.0.1", "localhost", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Hosts without IPv6 can't bind ::1; such a case is skipped rather than failed.
    if (!testing::CanBind(c.listen)) {
      std::cout << "skipping " << c.host << ": cannot bind " << c.listen << "\n";
      continue;
    }
    TcpTestServer server(c.listen, Echo);
    const std::string port = std::to_string(server.port());
    RunCoro([&]() -> asio::awaitable<void> {
      auto r = co_await TCPTransport().Dial(In(10s), c.host + ":" + port);
      CO_ASSERT_OK(r);
      ConnectionPtr conn = std::move(*r);
      EXPECT_EQ(conn->RemoteAddr(), c.remote + ":" + port);
      EXPECT_FALSE(conn->LocalAddr().empty());
      CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("hello"))));
      char buf[5];
      // A single Read may return fewer than five bytes, so ReadFull gathers the whole echo.
      CO_ASSERT_OK(co_await ReadFull(*conn, asio::buffer(buf)));
      EXPECT_EQ(std::string(buf, 5), "hello");
      (void)conn->Close();
    });
  }
}

// A failed query gives -1, which matches neither of the values expected below (1 and 30), so it
// shows up as a test failure.
int GetIntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(TCPTransport, KeepAliveAndNoDelay) {
  TcpTestServer server("127.0.0.1", Silent);
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await TCPTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    // Dial returns the base type, while socket() exists only on the concrete connection.
    auto* conn = dynamic_cast<TCPConnection*>(r->get());
    CO_ASSERT_TRUE(conn != nullptr);
    const int fd = conn->socket().RawSocket().native_handle();
    EXPECT_EQ(GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
#if defined(TCP_KEEPIDLE)
    // The idle time has a different option name per platform; both branches expect the 30 seconds
    // of kKeepAlivePeriod.
    EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
#elif defined(TCP_KEEPALIVE)
    EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE), 30);
#endif
    EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    (void)conn->Close();
  });
}

TEST(TCPConnection, ReadFailsAfterReadTimeoutWithoutIncomingBytes) {
  TcpTestServer server("127.0.0.1", Silent);
  RunCoro([&]() -> asio::awaitable<void> {
    // Only the read timeout is replaced; the write and connect timeouts keep their defaults.
    auto r = co_await TCPTransport(200ms).Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    const auto start = Clock::now();
    char buf[4];
    auto got = co_await (*r)->Read(asio::buffer(buf));
    const auto took = Clock::now() - start;
    CO_ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().IsTimeout());
    // The lower bound proves the read didn't give up early. The upper one leaves room for a slow
    // machine, yet is far below the default of 300 s.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
    (void)(*r)->Close();
  });
}

// The session keeps its socket open without reading until release is set, so the client's bytes
// pile up in the socket buffers.
TEST(TCPConnection, WriteFailsAfterWriteTimeoutWhenPeerDoesNotRead) {
  std::atomic<bool> release{false};
  TcpTestServer server("127.0.0.1", [&](Socket& s) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await TCPTransport(300s, 200ms).Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    // 64 << 20 is 67108864 bytes, meant to be far more than the buffers of both sockets take, so
    // the write has to block.
    const std::string big(64 << 20, 'x');
    const auto start = Clock::now();
    auto w = co_await (*r)->Write(asio::buffer(big));
    CO_ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().IsTimeout());
    EXPECT_LT(Clock::now() - start, 3s);
    (void)(*r)->Close();
  });
  // Set only after the client has finished, since an earlier release would end the session and the
  // write could fail for another reason than its timeout.
  release = true;
}

// A deadline set through SetReadDeadline lasts only until the next Read,
// which sets its own (now + read timeout).
struct ReplacedCase {
  std::string name;
  Clock::duration caller_deadline;  // from now; negative: already passed
};

TEST(TCPConnection, CallersReadDeadlineIsReplacedByTheNextRead) {
  // Both deadlines end before the server sends at 300 ms. Had the connection kept either one, the
  // read would time out; with its own 5 s deadline it gets the bytes.
  const ReplacedCase cases[] = {{"passed", -1s}, {"shorter than the wait", 50ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTestServer server("127.0.0.1", [](Socket& s) {
      std::this_thread::sleep_for(300ms);
      testing::WriteAll(s, "late");
      testing::ReadToEnd(s);
    });
    RunCoro([&]() -> asio::awaitable<void> {
      auto r = co_await TCPTransport(5s).Dial(In(5s), server.address());
      CO_ASSERT_OK(r);
      CO_ASSERT_OK((*r)->SetReadDeadline(Clock::now() + c.caller_deadline));
      char buf[4];
      auto got = co_await ReadFull(**r, asio::buffer(buf));
      CO_ASSERT_OK(got);
      EXPECT_EQ(std::string(buf, 4), "late");
      (void)(*r)->Close();
    });
  }
}

// The read times out at 200 ms while the server starts reading only at 700 ms, so the deadline
// fires with the write still in progress.
TEST(TCPConnection, ReadDeadlineFiringDoesNotKillConcurrentWrite) {
  std::atomic<std::size_t> received{0};
  TcpTestServer server("127.0.0.1", [&](Socket& s) {
    std::this_thread::sleep_for(700ms);  // let the client's buffers fill
    received = testing::ReadToEnd(s).size();
  });
  const std::string big(32 << 20, 'y');
  // Four threads serve the coroutines, so the watchdog, the Read and the
  // Write may run at once (for the thread sanitizer).
  RunCoro(
      [&]() -> asio::awaitable<void> {
        auto r = co_await TCPTransport(200ms, 10s).Dial(In(5s), server.address());
        CO_ASSERT_OK(r);
        Connection& conn = **r;
        char buf[4];
        // The && operator cancels the other side only when one throws. A timeout is returned here
        // as a Result value, so the write runs on to its end.
        auto [got, wrote] =
            co_await (conn.Read(asio::buffer(buf)) && conn.Write(asio::buffer(big)));
        CO_ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().IsTimeout());
        CO_ASSERT_OK(wrote);
        EXPECT_EQ(*wrote, big.size());
        (void)conn.Close();
      },
      4);
  // The session stores the count after it has read to the end of the stream, so wait for it before
  // comparing.
  ASSERT_TRUE(server.WaitSessions(1));
  EXPECT_EQ(received.load(), big.size());
}

TEST(TCPConnection, LastActivityMovesOnlyWithBytes) {
  TcpTestServer server("127.0.0.1", Echo);
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await TCPTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    auto* conn = dynamic_cast<TCPConnection*>(r->get());
    const TimePoint created = conn->LastActivity();
    // The pause makes any wrong update visible as a later clock value.
    co_await Sleep(20ms);
    // An empty write succeeds but moves no byte, so the activity time must stay as it was.
    CO_ASSERT_OK(co_await conn->Write(asio::const_buffer()));
    EXPECT_EQ(conn->LastActivity(), created);
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("a"))));
    const TimePoint after_write = conn->LastActivity();
    EXPECT_GT(after_write, created);
    co_await Sleep(20ms);
    char c;
    CO_ASSERT_OK(co_await conn->Read(asio::buffer(&c, 1)));
    EXPECT_GT(conn->LastActivity(), after_write);
    (void)conn->Close();
  });
}

TEST(TCPConnection, FramesRoundTripThroughAnEchoServer) {
  TcpTestServer server("127.0.0.1", Echo);
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await TCPTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    std::string payload(kMaxFrameSize, '\0');
    // The pattern wraps at 256: index 36 gives 252 and index 37 gives 259, stored as 3. Shifted or
    // lost bytes therefore show up.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    // Sending and receiving run together because the echo server stops reading while its own write
    // is blocked; a large frame sent first could stall both sides.
    auto [sent, got] =
        co_await (SendDataWithLength(**r, asio::buffer(payload)) && ReceiveDataWithLength(**r));
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(got);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole payload.
    EXPECT_TRUE(std::string(got->begin(), got->end()) == payload);
    (void)(*r)->Close();
  });
}

TEST(TCPConnection, CloseIsIdempotentAndFailsPendingRead) {
  TcpTestServer server("127.0.0.1", Silent);
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await TCPTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    Connection& conn = **r;
    char buf[4];
    // The delay lets the Read become pending before the connection is closed under it. The second
    // Close must succeed too.
    auto closer = [&]() -> asio::awaitable<void> {
      co_await Sleep(50ms);
      EXPECT_TRUE(conn.Close().ok());
      EXPECT_TRUE(conn.Close().ok());
    };
    auto got = co_await (conn.Read(asio::buffer(buf)) && closer());
    CO_ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), ErrClosed().message());
  });
  // The Silent session ends only when it sees the end of the stream, so this also checks that the
  // close reached the server.
  EXPECT_TRUE(server.WaitSessions(1));
}

}  // namespace
}  // namespace torva::transport::tcp
