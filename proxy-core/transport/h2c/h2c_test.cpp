#include "transport/h2c/h2c.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "testing/process.hpp"
#include "testing/tcp_harness.hpp"
#include "transport/frame.hpp"

namespace torva::transport::h2c {
namespace {

using namespace std::chrono_literals;
using torva::testing::RunCoro;
using torva::testing::TcpTestServer;
using Socket = asio::ip::tcp::socket;

// The blank line at the end closes the head, so whatever a script writes after this text already
// belongs to the tunnel.
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

// The deadline is an absolute time fixed at this call, so time spent connecting is taken out of
// what remains for the upgrade exchange.
DialContext In(Clock::duration d) { return DialContext{Clock::now() + d}; }

// What a scripted upgrade server saw.
struct Seen {
  std::mutex mu;
  std::string request;
  bool closed_by_client = false;  // it read the end of the stream
};

// A server that reads the request head, answers `reply` in one write, then
// (for a 101) echoes, or waits for the client to close.
TcpTestServer::Session Upgrader(Seen& seen, std::string reply, bool echo) {
  // `seen` is held by reference and must outlive the server; the tests declare it first, so it is
  // destroyed last.
  return [&seen, reply = std::move(reply), echo](Socket& s) {
    std::string req = testing::ReadUntil(s, "\r\n\r\n");
    {
      std::lock_guard lk(seen.mu);
      seen.request = req;
    }
    if (!reply.empty()) testing::WriteAll(s, reply);
    if (echo) {
      char buf[4096];
      for (;;) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        // End of stream counts as an error here, so the loop ends when the client closes.
        if (ec) break;
        asio::write(s, asio::buffer(buf, n), ec);
      }
    } else {
      // Blocks until the client closes, so a client that left its socket open would keep the
      // session from finishing.
      testing::ReadToEnd(s);
    }
    std::lock_guard lk(seen.mu);
    seen.closed_by_client = true;
  };
}

TEST(H2C, HostValue) {
  // An address without a port comes back whole. The colons inside `[::1]` must not be taken for a
  // port separator.
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7:8443", "203.0.113.7"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"example.com:80", "example.com"},
      {"example.com", "example.com"},
      {"[::1]", "[::1]"},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(HostValue(address), host) << address;
}

TEST(H2C, UpgradeRequestBytes) {
  EXPECT_EQ(UpgradeRequest("/api/v1/rpc/message", "203.0.113.7"),
            "GET /api/v1/rpc/message HTTP/1.1\r\nHost: 203.0.113.7\r\nConnection: Upgrade, "
            "HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n");
}

TEST(H2CTransport, NameAndPath) {
  H2CTransport t("/p");
  EXPECT_EQ(t.Name(), "h2c");
  EXPECT_EQ(t.path(), "/p");
}

// `listen` and `host` differ for IPv6: the server binds `::1`, but the dialled address needs
// `[::1]` to set the port's colon apart.
struct RequestCase {
  std::string listen;  // server address
  std::string host;    // host part the client dials
  std::string path;
  std::string want_host;  // the Host value sent
};

TEST(H2CTransport, SendsTheExactRequestAndThenCarriesRawBytes) {
  const RequestCase cases[] = {
      {"127.0.0.1", "127.0.0.1", "/api/v1/rpc/message", "127.0.0.1"},
      {"::1", "[::1]", "/custom/path", "[::1]"},
      {"127.0.0.1", "localhost", "/", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    // A machine without IPv6 cannot bind `::1`; that case is skipped rather than failed.
    if (!testing::CanBind(c.listen)) {
      std::cout << "skipping " << c.host << ": cannot bind " << c.listen << "\n";
      continue;
    }
    Seen seen;
    TcpTestServer server(c.listen, Upgrader(seen, std::string(kSwitching), true));
    const std::string address = c.host + ":" + std::to_string(server.port());
    RunCoro([&]() -> asio::awaitable<void> {
      auto r = co_await H2CTransport(c.path).Dial(In(5s), address);
      // gtest's own ASSERT macros expand to a plain `return`, which a coroutine may not contain,
      // hence the CO_ variants.
      CO_ASSERT_OK(r);
      ConnectionPtr conn = std::move(*r);
      // Raw bytes both ways, frames included, no HTTP/2 framing.
      const std::string payload = "tunnel bytes";
      CO_ASSERT_OK(co_await SendDataWithLength(*conn, asio::buffer(payload)));
      auto back = co_await ReceiveDataWithLength(*conn);
      CO_ASSERT_OK(back);
      EXPECT_EQ(std::string(back->begin(), back->end()), payload);
      (void)conn->Close();
    });
    ASSERT_TRUE(server.WaitSessions(1));
    EXPECT_EQ(seen.request, UpgradeRequest(c.path, c.want_host));
    // The check above would follow any change made to UpgradeRequest; spelling the text out pins
    // the bytes themselves.
    EXPECT_EQ(seen.request,
              "GET " + c.path + " HTTP/1.1\r\nHost: " + c.want_host +
                  "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
                  "\r\n\r\n");
  }
}

TEST(H2CTransport, BytesBehindThe101HeadGoToTheFirstReads) {
  Seen seen;
  // The head and the first tunnel bytes in one write (one segment).
  TcpTestServer server("127.0.0.1", Upgrader(seen, std::string(kSwitching) + "HELLO", true));
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await H2CTransport("/").Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    Connection& conn = **r;
    // Smaller than the five held bytes on purpose: the first Read fills all 3, the second returns
    // the 2 left over without waiting for the socket to fill the buffer.
    char buf[3];
    auto first = co_await conn.Read(asio::buffer(buf));
    CO_ASSERT_OK(first);
    EXPECT_EQ(std::string(buf, *first), "HEL");
    auto second = co_await conn.Read(asio::buffer(buf));
    CO_ASSERT_OK(second);
    EXPECT_EQ(std::string(buf, *second), "LO");
    // Then the socket itself.
    CO_ASSERT_OK(co_await conn.Write(asio::buffer(std::string_view("abc"))));
    char echo[3];
    // TCP may deliver the echo in pieces, so a single Read could return fewer than 3 bytes.
    CO_ASSERT_OK(co_await ReadFull(conn, asio::buffer(echo)));
    EXPECT_EQ(std::string(echo, 3), "abc");
    (void)conn.Close();
  });
}

// A head longer than one 4096-byte read is taken whole, up to 64 KiB, and
// the bytes behind it still come first.
TEST(H2CTransport, AcceptsLongHeadsUpTo64KiB) {
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  struct Case {
    std::string name;
    std::size_t lines;
  };
  const Case cases[] = {{"about 5 KB", 5}, {"about 20 KB", 20}, {"just below 64 KiB", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n";
    for (std::size_t i = 0; i < c.lines; ++i) head += line;
    head += "\r\n";
    ASSERT_LT(head.size(), 64u * 1024);
    Seen seen;
    TcpTestServer server("127.0.0.1", Upgrader(seen, head + "AFTER", true));
    RunCoro([&]() -> asio::awaitable<void> {
      auto r = co_await H2CTransport("/").Dial(In(5s), server.address());
      CO_ASSERT_OK(r);
      char after[5];
      CO_ASSERT_OK(co_await ReadFull(**r, asio::buffer(after)));
      EXPECT_EQ(std::string(after, 5), "AFTER");
      CO_ASSERT_OK(co_await (*r)->Write(asio::buffer(std::string_view("abc"))));
      char echo[3];
      CO_ASSERT_OK(co_await ReadFull(**r, asio::buffer(echo)));
      EXPECT_EQ(std::string(echo, 3), "abc");
      (void)(*r)->Close();
    });
  }
}

struct FailureCase {
  std::string name;
  std::string reply;       // sent after the request; then the server waits
  bool close_after_reply;  // the server closes right after the reply
  std::string want;        // exact error text, or prefix when `prefix`
  bool prefix;
};

TEST(H2CTransport, FailedUpgradesCloseTheSocket) {
  const std::vector<FailureCase> cases = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       "upgrade failed, status: 200 200 OK", false},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", false, "upgrade failed, status: 404 404 Not Found",
       false},
      {"malformed head", "garbage\r\n\r\n", false, "failed to read upgrade response: ", true},
      {"head above 64 KiB",
       "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", false,
       "failed to read upgrade response: ", true},
      {"closed before any reply", "", true, "failed to read upgrade response: EOF", false},
      {"closed inside the head", "HTTP/1.1 101 Swi", true,
       "failed to read upgrade response: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    TcpTestServer::Session session;
    if (c.close_after_reply) {
      session = [&seen, reply = c.reply](Socket& s) {
        testing::ReadUntil(s, "\r\n\r\n");
        if (!reply.empty()) testing::WriteAll(s, reply);
        std::lock_guard lk(seen.mu);
        seen.closed_by_client = true;  // the server closes; nothing to see
      };
    } else {
      session = Upgrader(seen, c.reply, false);
    }
    TcpTestServer server("127.0.0.1", session);
    auto r = RunCoro([&]() { return H2CTransport("/").Dial(In(5s), server.address()); });
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.want.size());
      EXPECT_NE(r.error().cause(), nullptr);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // The server sees the socket closed (it read the end of the stream).
    ASSERT_TRUE(server.WaitSessions(1, 3s));
    std::lock_guard lk(seen.mu);
    EXPECT_TRUE(seen.closed_by_client);
  }
}

TEST(H2CTransport, DialFailureIsWrapped) {
  const int port = testing::FreeTcpPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto r = RunCoro([&]() { return H2CTransport("/").Dial(In(5s), address); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().message().starts_with("failed to dial TCP: dial tcp " + address + ": connect: "))
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  // The system error code has to survive the wrapping, so callers can test it without parsing the
  // message.
  EXPECT_EQ(r.error().code().value(), ECONNREFUSED);
}

// A server that takes the request and never answers: the dial context's
// deadline ends the exchange so a silent server cannot hold it.
TEST(H2CTransport, SilentServerIsBoundedByTheDialDeadline) {
  Seen seen;
  TcpTestServer server("127.0.0.1", Upgrader(seen, "", false));
  const auto start = Clock::now();
  auto r = RunCoro([&]() { return H2CTransport("/").Dial(In(300ms), server.address()); });
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to read upgrade response: i/o timeout");
  EXPECT_TRUE(r.error().IsTimeout());
  // The lower bound shows that the dial waited for its deadline instead of failing early; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(server.WaitSessions(1, 3s));
  std::lock_guard lk(seen.mu);
  EXPECT_TRUE(seen.closed_by_client);
}

// After the upgrade the connection has no deadline of its own; the dial's
// deadline is lifted, and the setters reach the socket.
TEST(H2CConnection, NoDeadlinesOfItsOwnAndSettersPassThrough) {
  Seen seen;
  TcpTestServer server("127.0.0.1", [&seen](Socket& s) {
    testing::ReadUntil(s, "\r\n\r\n");
    testing::WriteAll(s, std::string(kSwitching));
    std::this_thread::sleep_for(500ms);  // beyond the dial deadline below
    testing::WriteAll(s, "late");
    // Keeps the server's side open and silent, so the client's last Read ends by its deadline and
    // not by end of stream.
    testing::ReadToEnd(s);
  });
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await H2CTransport("/").Dial(In(200ms), server.address());
    CO_ASSERT_OK(r);
    Connection& conn = **r;
    char buf[4];
    // The data comes about 500 ms after the 101 head, so a dial deadline of 200 ms still set on
    // the socket would make this read time out.
    CO_ASSERT_OK(co_await ReadFull(conn, asio::buffer(buf)));  // waits past 200 ms
    EXPECT_EQ(std::string(buf, 4), "late");
    CO_ASSERT_OK(conn.SetReadDeadline(Clock::now() + 100ms));
    auto timed = co_await conn.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(timed.ok());
    EXPECT_TRUE(timed.error().IsTimeout());
    (void)conn.Close();
  });
}

}  // namespace
}  // namespace torva::transport::h2c
