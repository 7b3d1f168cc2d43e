#include "transport/quic/quic.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "certs/certs.hpp"
#include "testing/lossy_relay.hpp"
#include "testing/process.hpp"
#include "testing/tcp_harness.hpp"
#include "testing/tls_certs.hpp"
#include "transport/address.hpp"
#include "transport/frame.hpp"
#include "transport/socket_conn.hpp"

namespace torva::transport::quic {
namespace {

using namespace std::chrono_literals;
using torva::testing::RunCoro;

const std::string kTestData = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/";

// The clock starts when this is called, not when the dial begins to run.
DialContext In(Clock::duration d) { return DialContext{Clock::now() + d}; }

// What the server side saw.
struct Seen {
  std::mutex mu;
  int sessions = 0;
  std::string sni;
  std::string got;        // bytes read before the end
  std::string end;        // the read error that ended them
  std::string after_end;  // the connection's error once it ended
};

// kEcho writes back what it reads, kRecord only stores it, and kSilent never reads at all.
enum class Mode { kEcho, kSilent, kRecord };

// A QUIC listener on 127.0.0.1 with its own io_context thread.
class Server {
 public:
  Server(Mode mode, Seen& seen, std::string cert = kTestData + "server.crt",
         std::string key = kTestData + "server.key", QUICOptions options = {},
         bool session_tickets = true, const std::string& address = "127.0.0.1:0") {
    QUICListenerOptions lo;
    lo.cert_file = std::move(cert);
    lo.key_file = std::move(key);
    lo.options = options;
    lo.session_tickets = session_tickets;
    auto l = QUICListener::Listen(io_.get_executor(), address, lo);
    if (!l.ok()) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    asio::co_spawn(io_, listener_->Serve([mode, &seen](auto conn) { return Session(mode, seen, std::move(conn)); }),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    listener_->Close();
    std::this_thread::sleep_for(20ms);
    io_.stop();
    thread_.join();
  }
  std::string address() const { return listener_->Addr(); }

 private:
  static asio::awaitable<void> Session(Mode mode, Seen& seen,
                                       std::unique_ptr<QUICServerConnection> conn) {
    {
      std::lock_guard lk(seen.mu);
      seen.sni = conn->engine().ServerNameSeen();
      ++seen.sessions;
    }
    std::vector<char> buf(65536);
    if (mode == Mode::kSilent) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    for (;;) {
      auto n = co_await conn->Read(asio::buffer(buf));
      if (!n) {
        std::lock_guard lk(seen.mu);
        seen.end = n.error().message();
        break;
      }
      if (mode == Mode::kEcho) {
        auto w = co_await conn->Write(asio::buffer(buf.data(), *n));
        if (!w) break;
      } else {
        std::lock_guard lk(seen.mu);
        seen.got.append(buf.data(), *n);
      }
    }
    if (mode == Mode::kEcho) {
      (void)conn->CloseWrite();
    }
    // Wait for the client's CONNECTION_CLOSE.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 300 && !conn->engine().error(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lk(seen.mu);
    if (conn->engine().error()) seen.after_end = conn->engine().error()->message();
  }

  // Declared first and so destroyed last: the listener's sockets belong to this context.
  asio::io_context io_;
  std::unique_ptr<QUICListener> listener_;
  std::thread thread_;
};

// The fixed seed gives the same bytes on every run, and a shorter string is a prefix of a longer
// one.
std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Polls for up to 5 s (500 times 10 ms). The predicate runs with seen.mu held and must not lock it
// itself; the lock is released during the sleep so that the server can write.
bool WaitFor(Seen& seen, const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(seen.mu);
      if (done()) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(QUICTransport, EchoesOneStreamByteExactWithTheBuiltInCertificate) {
  Seen seen;
  Server server(Mode::kEcho, seen);
  // 3 MiB is three times the initial stream window of 1 MiB, so the transfer completes only if the
  // windows are extended on the way.
  const std::string data = RandomBytes(3 << 20);
  RunCoro([&]() -> asio::awaitable<void> {
    QUICTransport t;
    EXPECT_EQ(t.Name(), "quic");
    EXPECT_EQ(t.path(), "/api/v1/rpc");
    auto r = co_await t.Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    auto& conn = static_cast<QUICConnection&>(**r);
    EXPECT_EQ(conn.engine().NegotiatedVersion(), 1u);
    EXPECT_EQ(conn.engine().KeepAlive(), 30s);  // below half of 600 s
    EXPECT_EQ(conn.RemoteAddr(), server.address());
    EXPECT_TRUE(conn.LocalAddr().starts_with("127.0.0.1:"));
    // Writer and reader at once, as the relay runs them.
    std::string back;
    bool wrote = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // 31 writes of 100000 bytes and a last one of 45728. The size does not match the
          // 32768-byte read buffer, so reads and writes do not line up.
          for (std::size_t off = 0; off < data.size(); off += 100000) {
            auto w = co_await conn.Write(
                asio::buffer(data.data() + off, std::min<std::size_t>(100000, data.size() - off)));
            if (!w) co_return;
          }
          wrote = true;
        },
        asio::detached);
    std::vector<char> buf(32768);
    while (back.size() < data.size()) {
      auto n = co_await conn.Read(asio::buffer(buf));
      CO_ASSERT_OK(n);
      back.append(buf.data(), *n);
    }
    EXPECT_TRUE(wrote);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(back == data);
    CO_ASSERT_OK(conn.Close());
  });
  EXPECT_TRUE(WaitFor(seen, [&] { return !seen.after_end.empty(); }));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.sni, certs::kServerName);  // not the address
}

TEST(QUICTransport, CloseSendsFinThenApplicationCloseZero) {
  Seen seen;
  Server server(Mode::kRecord, seen);
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await QUICTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    CO_ASSERT_OK(co_await SendDataWithLength(**r, asio::buffer(std::string_view("last words"))));
    // Called right after the write: the bytes still buffered must arrive ahead of the FIN, and the
    // FIN ahead of the connection's close.
    CO_ASSERT_OK((*r)->Close());
  });
  ASSERT_TRUE(WaitFor(seen, [&] { return !seen.after_end.empty(); }));
  std::lock_guard lk(seen.mu);
  // A 4-byte big-endian length, 10 or 0x0a, followed by the 10 bytes of text. The explicit size of
  // 14 is needed because the literal begins with NUL bytes.
  EXPECT_EQ(seen.got, std::string("\0\0\0\x0alast words", 14));
  // A clean end of stream; had the connection's close overtaken the FIN, its error would stand
  // here instead.
  EXPECT_EQ(seen.end, "EOF");
  EXPECT_EQ(seen.after_end, "Application error 0x0 (remote): connection closed");
}

TEST(QUICTransport, CloseRightAfterALargeWriteDeliversEveryByteBeforeTheEnd) {
  Seen seen;
  Server server(Mode::kRecord, seen);
  const std::string data = RandomBytes(3 << 20);  // most of it still unsent at Close
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await QUICTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    auto w = co_await (*r)->Write(asio::buffer(data));
    CO_ASSERT_OK(w);
    CO_ASSERT_OK((*r)->Close());
  });
  ASSERT_TRUE(WaitFor(seen, [&] { return !seen.end.empty(); }));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.end, "EOF");
  EXPECT_EQ(seen.got.size(), data.size());
  EXPECT_TRUE(seen.got == data);
}

// A relay's source socket feeds the stream's send buffer directly: every
// byte arrives, its end is the caller's to pass on, and a source closed
// meanwhile is refused rather than read through a stale descriptor.
TEST(QUICConnection, WriteFromSocketTakesEveryByteOfTheSourceToItsEnd) {
  Seen seen;
  Server server(Mode::kRecord, seen);
  const std::string data = RandomBytes(5 << 20);
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket feeder(ex);
    co_await feeder.async_connect(acc.local_endpoint(), asio::use_awaitable);
    SocketConn src(co_await acc.async_accept(asio::use_awaitable));
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(feeder, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      feeder.shutdown(asio::ip::tcp::socket::shutdown_send);
    }, asio::detached);

    auto r = co_await QUICTransport().Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    Connection& tunnel = **r;
    CO_ASSERT_TRUE(tunnel.TakesFromSocket());
    std::size_t taken = 0;
    for (;;) {
      CO_ASSERT_OK(co_await src.WaitReadable());
      auto n = co_await tunnel.WriteFromSocket([&src] { return src.StreamHandle(); }, 256 << 10);
      if (!n) {
        CO_ASSERT_TRUE(n.error().IsEof());
        break;
      }
      taken += *n;
    }
    CO_ASSERT_TRUE(taken == data.size());
    (void)src.Close();
    auto closed = co_await tunnel.WriteFromSocket([&src] { return src.StreamHandle(); }, 256 << 10);
    CO_ASSERT_FALSE(closed.ok());
    CO_ASSERT_TRUE(closed.error().message() == "use of closed network connection");
    CO_ASSERT_OK(tunnel.Close());
  });
  ASSERT_TRUE(WaitFor(seen, [&] { return !seen.end.empty(); }));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.end, "EOF");
  EXPECT_EQ(seen.got.size(), data.size());
  EXPECT_TRUE(seen.got == data);
}

TEST(QUICTransport, RefusesEveryOtherCertificate) {
  const std::string dir = testing::MakeTempDir();
  testing::TlsTestCA ca;  // stands for any authority, public ones included
  struct Case {
    std::string name;
    testing::TlsIdentity id;
  };
  // The first certificate carries the very name the client expects, so its refusal has to come
  // from the trusted root and not from a name mismatch.
  const Case cases[] = {
      {"CA-signed for the server name", ca.Issue({std::string(certs::kServerName), "127.0.0.1"})},
      {"CA-signed for localhost", ca.Issue({"localhost", "127.0.0.1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(dir + "/cert.pem", c.id.cert_pem);
    testing::WriteFile(dir + "/key.pem", c.id.key_pem);
    Seen seen;
    // Built after the files are written, because Listen loads the certificate and key at once.
    Server server(Mode::kEcho, seen, dir + "/cert.pem", dir + "/key.pem");
    auto r = RunCoro([&] { return QUICTransport().Dial(In(5s), server.address()); });
    ASSERT_FALSE(r.ok());
    // This prefix places the failure in the handshake; a later one would read "failed to open
    // stream".
    EXPECT_TRUE(r.error().message().starts_with("failed to dial QUIC: CRYPTO_ERROR"))
        << r.error().message();
    EXPECT_NE(r.error().message().find("certificate verification failed"), std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

// A deployment's own pair, of the built-in certificate's shape, made with
// the script README.md names. Pinning it (through the one function that
// builds every dial's TLS settings) decides which server is trusted, with
// no second build.
TEST(QUICTransport, ThePinnedCertificateDecidesWhichServerIsTrusted) {
  const std::string dir = testing::MakeTempDir();
  auto made = testing::Run(
      "/bin/sh", {std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/make-server-cert.sh", dir});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::ifstream in(dir + "/server.crt");
  const std::string other((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(other.find("BEGIN CERTIFICATE"), std::string::npos);

  struct Case {
    std::string name;
    std::string cert, key;  // the server's pair
    std::string_view pinned;
    bool trusted;
  };
  const Case cases[] = {
      {"pinning another certificate refuses the test server", kTestData + "server.crt",
       kTestData + "server.key", other, false},
      {"pinning it trusts the server holding its key", dir + "/server.crt", dir + "/server.key",
       other, true},
      {"the built-in pin refuses a server of the same shape", dir + "/server.crt",
       dir + "/server.key", {}, false},
      {"the built-in pin trusts the test server", kTestData + "server.crt",
       kTestData + "server.key", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Server server(Mode::kEcho, seen, c.cert, c.key);
    QUICOptions o;
    o.pinned_certificate = c.pinned;
    auto r = RunCoro([&]() -> asio::awaitable<Result<std::string>> {
      QUICTransport transport("/api/v1/rpc", o);
      auto conn = co_await transport.Dial(In(5s), server.address());
      if (!conn) co_return conn.error();
      char buf[4];
      if (auto w = co_await (*conn)->Write(asio::buffer("ping", 4)); !w) co_return w.error();
      if (auto n = co_await ReadFull(**conn, asio::buffer(buf)); !n) co_return n.error();
      (void)(*conn)->Close();
      co_return std::string(buf, 4);
    });
    if (c.trusted) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, "ping");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with("failed to dial QUIC: CRYPTO_ERROR"))
          << r.error().message();
      EXPECT_NE(r.error().message().find("certificate verification failed"), std::string::npos)
          << r.error().message();
    }
  }
}

// How a dial that echoed a 64 KiB frame byte-exact went: resumed, and
// whether its first bytes went before the handshake was done and were taken.
struct Dialled {
  bool resumed = false, early = false, early_taken = false;
  bool operator==(const Dialled&) const = default;
};

Dialled DialResumed(const std::string& address) {
  return RunCoro([&]() -> asio::awaitable<Dialled> {
    auto r = co_await QUICTransport().Dial(In(5s), address);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) co_return Dialled{};
    // More than one packet, so that a refused early stream is sent again
    // from its first byte across several.
    const std::string frame = RandomBytes(64 << 10);
    EXPECT_TRUE(co_await SendDataWithLength(**r, asio::buffer(frame)));
    auto back = co_await ReceiveDataWithLength(**r);
    EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error().message());
    if (back.ok()) {
      EXPECT_TRUE(std::string(back->begin(), back->end()) == frame);
    }
    const Engine& e = dynamic_cast<QUICConnection&>(**r).engine();
    Dialled d{e.Resumed(), e.EarlyData(), e.EarlyDataAccepted()};
    (void)(*r)->Close();
    co_return d;
  });
}

TEST(QUICTransport, ResumesWithTheServersTicketElseMakesAFullHandshake) {
  const Dialled full{false, false, false}, early{true, true, true};
  Seen seen;
  std::string address;
  {
    Server server(Mode::kEcho, seen);
    address = server.address();
    EXPECT_EQ(DialResumed(address), full) << "first dial";
    EXPECT_EQ(DialResumed(address), early) << "second dial, with the first one's ticket";
  }
  {
    // The same address, another server process: the old ticket means
    // nothing to it, so the certificate is checked again and the early
    // bytes it could not read go once more.
    Server restarted(Mode::kEcho, seen, kTestData + "server.crt", kTestData + "server.key", {},
                     true, address);
    EXPECT_EQ(DialResumed(address), (Dialled{false, true, false})) << "restarted server";
    EXPECT_EQ(DialResumed(address), early) << "after the restarted server's ticket";
  }
  Server no_tickets(Mode::kEcho, seen, kTestData + "server.crt", kTestData + "server.key", {},
                    false);
  EXPECT_EQ(DialResumed(no_tickets.address()), full);
  EXPECT_EQ(DialResumed(no_tickets.address()), full);
}

TEST(QUICListener, AReplayedClientHelloHasItsEarlyBytesRefused) {
  Seen seen;
  Server server(Mode::kEcho, seen);
  auto hp = SplitHostPort(server.address());
  ASSERT_TRUE(hp.ok());
  const udp::endpoint server_ep(asio::ip::make_address(hp->host),
                                static_cast<unsigned short>(std::stoi(hp->port)));
  // The client's long-header datagrams (its handshake and early packets)
  // of the second dial.
  std::mutex mu;
  std::atomic<bool> recording{false};
  std::vector<std::string> copies;
  torva::testing::LossyRelay relay(server_ep.port(), 0.0, 1, [&](std::string_view d) {
    if (!recording || d.empty() || !(d[0] & 0x80)) return;
    std::lock_guard lk(mu);
    copies.emplace_back(d);
  });
  ASSERT_EQ(DialResumed(relay.address()), (Dialled{false, false, false}));
  recording = true;
  ASSERT_EQ(DialResumed(relay.address()), (Dialled{true, true, true}));
  recording = false;
  std::lock_guard copies_lk(mu);
  ASSERT_FALSE(copies.empty());

  // Someone who saw those datagrams sends them again from elsewhere: the
  // server answers the ClientHello, but its early bytes open no session.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (const std::string& d : copies) {
    ::sendto(fd, d.data(), d.size(), 0, server_ep.data(), server_ep.size());
  }
  pollfd pfd{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 2000), 1) << "the server answered the copy";
  std::this_thread::sleep_for(200ms);
  ::close(fd);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.sessions, 2);
}

TEST(QUICTransport, DialLimits) {
  // A UDP port where nobody answers.
  asio::io_context io;
  // Bound but never read, so the datagrams vanish in its queue. With no socket on the port the
  // kernel would report it unreachable, and the dial would be refused instead of timing out.
  udp::socket mute(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  struct Case {
    std::string name;
    Clock::duration handshake_timeout;
    Clock::duration context;
    std::string want;
  };
  // Each case makes a different limit the shorter one, 300 ms against 5 s and 300 ms against 30 s,
  // and expects the message that belongs to it.
  const Case cases[] = {
      {"handshake limit", 300ms, 5s,
       "failed to dial QUIC: timeout: handshake did not complete in time"},
      {"caller's deadline", 30s, 300ms, "failed to dial QUIC: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QUICOptions o;
    o.settings.handshake_timeout = c.handshake_timeout;
    auto r = RunCoro([&] { return QUICTransport("/api/v1/rpc", o).Dial(In(c.context), address); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // The timeout property has to survive the wrapping done by the dial.
    EXPECT_TRUE(r.error().IsTimeout());
  }
  auto bad = RunCoro([&] { return QUICTransport().Dial(In(1s), "no-port"); });
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("failed to dial QUIC: ")) << bad.error().message();
}

TEST(QUICConnection, ReadAndWriteDeadlines) {
  Seen seen;
  Server server(Mode::kSilent, seen);
  QUICOptions o;
  o.read_timeout = 200ms;
  o.write_timeout = 200ms;
  // Far less than the 8 MiB written below, so the write soon has to wait for acknowledgements.
  o.settings.send_buffer = 64 * 1024;
  // Bytes held back by flow control are never acknowledged, so closing would otherwise linger for
  // the default 3 s.
  o.settings.close_linger = 100ms;
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await QUICTransport("/api/v1/rpc", o).Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    Connection& conn = **r;
    // A caller's longer read deadline is replaced by the Read's own.
    CO_ASSERT_OK(conn.SetReadDeadline(Clock::now() + 1h));
    char buf[16];
    const auto start = Clock::now();
    auto n = co_await conn.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().IsTimeout()) << n.error().message();
    // 10 ms of slack for the timer.
    EXPECT_GE(Clock::now() - start, 190ms);
    // The silent server never reads: flow control stops the bytes, the
    // send buffer fills and the write times out.
    std::string big(8 << 20, 'w');
    auto w = co_await conn.Write(asio::buffer(big));
    CO_ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().IsTimeout()) << w.error().message();
    (void)conn.Close();
  });
}

TEST(QUICConnection, KeepAliveHoldsAnIdleConnection) {
  Seen seen;
  QUICOptions o;
  // Half of this is 200 ms, which is below the configured keep-alive of 30 s, so the engine is
  // expected to lower the interval to 200 ms.
  o.settings.max_idle_timeout = 400ms;
  Server server(Mode::kEcho, seen, kTestData + "server.crt", kTestData + "server.key", o);
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await QUICTransport("/api/v1/rpc", o).Dial(In(5s), server.address());
    CO_ASSERT_OK(r);
    auto& conn = static_cast<QUICConnection&>(**r);
    EXPECT_EQ(conn.engine().KeepAlive(), 200ms);
    // Three idle limits in a row without stream data: only the keep-alive packets can hold the
    // connection.
    asio::steady_timer t(co_await asio::this_coro::executor, 1200ms);
    co_await t.async_wait(asio::use_awaitable);
    CO_ASSERT_OK(co_await conn.Write(asio::buffer(std::string_view("still here"))));
    char buf[10];
    CO_ASSERT_OK(co_await ReadFull(conn, asio::buffer(buf)));
    EXPECT_EQ(std::string(buf, 10), "still here");
    (void)conn.Close();
  });
}

// Stands between client and server on its own port; Vanish closes that
// port without a word, as a killed server process leaves its own: the
// kernel answers what follows with ICMP port unreachable.
class Relay {
 public:
  explicit Relay(const std::string& server) : front_(io_), back_(io_) {
    const auto colon = server.rfind(':');
    server_ = udp::endpoint(asio::ip::make_address(server.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(server.substr(colon + 1))));
    front_.open(udp::v4());
    front_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    back_.open(udp::v4());
    back_.connect(server_);
    address_ = "127.0.0.1:" + std::to_string(front_.local_endpoint().port());
    asio::co_spawn(io_, Forward(), asio::detached);
    asio::co_spawn(io_, Backward(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    Vanish();
    io_.stop();
    thread_.join();
  }
  std::string address() const { return address_; }
  // Datagrams passed on each way.
  std::atomic<int> to_server{0}, to_client{0};
  void Vanish() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      front_.close(ec);
      back_.close(ec);
    });
  }

 private:
  asio::awaitable<void> Forward() {
    std::vector<char> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      client_ = from;
      ++to_server;
      (void)co_await back_.async_send(asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> Backward() {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await back_.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      ++to_client;
      (void)co_await front_.async_send_to(asio::buffer(buf.data(), n), client_,
                                          asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context io_;
  udp::socket front_, back_;
  udp::endpoint server_, client_;
  std::string address_;
  std::thread thread_;
};

TEST(QUICConnection, EndsPromptlyWhenTheServerPortCloses) {
  Seen seen;
  Server server(Mode::kEcho, seen);
  Relay relay(server.address());
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await QUICTransport().Dial(In(5s), relay.address());
    CO_ASSERT_OK(r);
    Connection& conn = **r;
    // A second connection to the same server, all acknowledged and quiet:
    // it sends nothing that could be refused, yet it must end as well.
    auto quiet = co_await QUICTransport().Dial(In(5s), relay.address());
    CO_ASSERT_OK(quiet);
    CO_ASSERT_OK(co_await (*quiet)->Write(asio::buffer(std::string_view("ping"))));
    char pong[4];
    CO_ASSERT_OK(co_await ReadFull(**quiet, asio::buffer(pong)));
    // Mid-transfer: a writer keeps the path busy while the reader waits.
    bool writing = true;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // 2000 chunks with 5 ms between them take at least 10 s, so the writer is still busy
          // when the port goes.
          const std::string chunk(16384, 'x');
          asio::steady_timer pace(ex);
          for (int i = 0; i < 2000; ++i) {
            if (!co_await conn.Write(asio::buffer(chunk))) break;
            pace.expires_after(5ms);
            co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          writing = false;
        },
        asio::detached);
    std::vector<char> buf(65536);
    std::size_t got = 0;
    // 256 KiB echoed back shows that data is flowing both ways before the port is closed.
    while (got < (256u << 10)) {
      auto n = co_await conn.Read(asio::buffer(buf));
      CO_ASSERT_OK(n);
      got += *n;
    }
    relay.Vanish();
    const auto start = Clock::now();
    CO_ASSERT_OK(conn.SetReadDeadline(start + 10s));
    // Starts out as a success so that the loop runs. Echoes already received may still be handed
    // out, so reading goes on until a read fails.
    Result<std::size_t> n = std::size_t{0};
    while (n.ok()) n = co_await conn.Read(asio::buffer(buf));
    CO_ASSERT_FALSE(n.ok());
    // The system's text for the error that an ICMP port unreachable raises on the client's socket.
    EXPECT_EQ(n.error().message(), "Connection refused");
    EXPECT_LT(Clock::now() - start, 5s);  // not the 600 s idle limit
    CO_ASSERT_OK((*quiet)->SetReadDeadline(start + 10s));
    // This connection had nothing in flight; it ends because the engine that notices the closed
    // port also ends the others to the same address.
    auto q = co_await (*quiet)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "Connection refused");
    EXPECT_LT(Clock::now() - start, 5s);
    (void)(*quiet)->Close();
    auto w = co_await conn.Write(asio::buffer(std::string_view("late")));
    EXPECT_FALSE(w.ok());
    (void)conn.Close();
    (void)conn.Close();  // a second Close is harmless
    // The writer has seen the end too.
    asio::steady_timer t(ex);
    // The writer refers to variables in this coroutine's frame, so the test waits, for up to 2 s,
    // until it has finished.
    for (int i = 0; i < 200 && writing; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_FALSE(writing);
  });
}

// A tunnel's setup: the client writes once the handshake is done, the
// server answers on receipt, the client writes again on the answer. Each
// answer leaves with the acknowledgements its receipt calls for, not in a
// datagram of its own right after them.
TEST(QUICConnection, AnswersMadeOnReceiptShareTheAcknowledgementsDatagrams) {
  Seen seen;
  Server server(Mode::kEcho, seen);
  Relay relay(server.address());
  RunCoro([&]() -> asio::awaitable<void> {
    auto r = co_await QUICTransport().Dial(In(5s), relay.address());
    CO_ASSERT_OK(r);
    Connection& conn = **r;
    char back[6];
    CO_ASSERT_OK(co_await conn.Write(asio::buffer(std::string_view("auth"))));
    CO_ASSERT_OK(co_await ReadFull(conn, asio::buffer(back, 4)));
    CO_ASSERT_OK(co_await conn.Write(asio::buffer(std::string_view("target"))));
    CO_ASSERT_OK(co_await ReadFull(conn, asio::buffer(back, 6)));
    EXPECT_EQ(std::string_view(back, 6), "target");
    // The server's first flight, its answer to the client's (handshake
    // done, tickets, the ACKs and the first echo: two datagrams), the
    // second echo and the ACKs make six, at times seven as the timing
    // splits an ACK off; eight when each answer leaves on its own.
    EXPECT_LE(relay.to_client.load(), 7);
    (void)conn.Close();
  });
}

// Echoes one connection on a sharded listener and notes the thread it ran on.
struct Served {
  std::mutex mu;
  std::map<std::thread::id, int> threads;  // sessions each worker ran
};

asio::awaitable<void> EchoOn(Served& served, std::unique_ptr<QUICServerConnection> conn) {
  {
    std::lock_guard lk(served.mu);
    ++served.threads[std::this_thread::get_id()];
  }
  std::vector<char> buf(65536);
  for (;;) {
    auto n = co_await conn->Read(asio::buffer(buf));
    if (!n) break;
    if (!co_await conn->Write(asio::buffer(buf.data(), *n))) break;
  }
  (void)conn->CloseWrite();
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 300 && !conn->engine().error(); ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(QUICListener, SpreadsConnectionsOverItsWorkersByteExact) {
  constexpr int kWorkers = 4, kConns = 16;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  QUICListenerOptions lo;
  lo.cert_file = kTestData + "server.crt";
  lo.key_file = kTestData + "server.key";
  for (int i = 0; i < kWorkers; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    lo.workers.push_back(loops.back()->get_executor());
  }
  auto l = QUICListener::Listen(loops[0]->get_executor(), "127.0.0.1:0", lo);
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto listener = std::move(*l);
  Served served;
  asio::co_spawn(*loops[0],
                 listener->Serve([&served](auto conn) { return EchoOn(served, std::move(conn)); }),
                 asio::detached);
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : loops) {
    work.push_back(asio::make_work_guard(*loop));
    threads.emplace_back([l = loop.get()] { l->run(); });
  }

  int done = 0, exact = 0;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kConns; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            std::string data = RandomBytes(256 << 10);
            std::rotate(data.begin(), data.begin() + i * 997, data.end());  // one text each
            auto r = co_await QUICTransport().Dial(In(10s), listener->Addr());
            if (r) {
              Connection& conn = **r;
              auto w = co_await conn.Write(asio::buffer(data));
              std::string back(data.size(), '\0');
              if (w && (co_await ReadFull(conn, asio::buffer(back))) && back == data) ++exact;
              (void)conn.Close();
            }
            ++done;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    for (int i = 0; i < 2000 && done < kConns; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  EXPECT_EQ(done, kConns);
  EXPECT_EQ(exact, kConns);
  {
    // New connections go to the least loaded worker, whichever socket the
    // kernel picked for each client address: each runs its share exactly.
    std::lock_guard lk(served.mu);
    EXPECT_EQ(served.threads.size(), static_cast<std::size_t>(kWorkers));
    for (const auto& [id, sessions] : served.threads) EXPECT_EQ(sessions, kConns / kWorkers);
  }
  // Every loop runs until its sockets and connections have ended: one
  // left pending would be destroyed with its loop, after the loops whose
  // sockets it may hold.
  listener->Close();
  work.clear();
  for (int i = 0; i < 500; ++i) {
    if (std::all_of(loops.begin(), loops.end(), [](auto& l) { return l->stopped(); })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (auto& loop : loops) {
    EXPECT_TRUE(loop->stopped());
    loop->stop();
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace torva::transport::quic
