/*
 * Drives the tunnel dialer against a real server process, a scripted in-process server that
 * records raw bytes, and ports where nothing listens. Client, echo server and scripted server
 * share the fixture's io_context and advance on the test's own thread, while RunOn pumps it.
 * Injected sleep, resolver and log callbacks write into vectors, which the tests compare with the
 * exact pauses, lookups and log lines expected. Configuration and options are set before a dialer
 * is built from them.
 */
#include "client/tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <future>
#include <numeric>

#include "client/tunnel_codec.hpp"
#include "client/tunnel_testing.hpp"
#include "crypto/key.hpp"
#include "testing/process.hpp"
#include "transport/h2c/h2c.hpp"
#include "transport/tcp/tcp.hpp"

namespace torva::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Delivers an operation's error as the first tuple element, so a loop can end on a closed peer
// without an exception.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Runs `a` on `io` until it completes; gives up after 20 s.
template <class T>
asio::awaitable<void> Store(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

// The result travels through an optional, so T needs no default constructor. The future carries
// only completion or an exception, which f.get() rethrows in the test.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  auto f = asio::co_spawn(io, Store(std::move(a), out), asio::use_future);
  auto end = std::chrono::steady_clock::now() + 20s;
  // Pumps in slices of 20 ms so that the deadline is checked even when no handler becomes ready. A
  // context that has run out of work is stopped and would run nothing more, hence the restart.
  while (f.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("coroutine timed out");
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  f.get();
  return std::move(*out);
}

// Echoes every byte back, then half-closes when the peer does.
asio::awaitable<void> EchoSession(tcp::socket s) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    // The peer's half-close arrives here as an error. Everything read earlier has been written
    // back by then, because each read is followed by its complete write.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_nothrow);
    if (wec) break;
  }
  // The overload with an error code does not throw when the peer has already gone.
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Each connection gets its own coroutine, so a slow one does not hold up the next accept. The
// acceptor is taken by reference and belongs to the fixture.
asio::awaitable<void> EchoServer(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), EchoSession(std::move(s)), asio::detached);
  }
}

// "LEVEL message" of a logged line.
std::string Message(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Drops the first bracketed field so that lines can be compared exactly: "[x] [WARN] text" gives
  // a = 2 and b = 9, hence "WARN text". A line without "] [" comes back whole, apart from its
  // trailing newlines.
  auto a = line.find("] [");
  if (a == std::string::npos) return line;
  auto b = line.find("] ", a + 3);
  return line.substr(a + 3, b - a - 3) + " " + line.substr(b + 2);
}

class TunnelTest : public ::testing::Test {
 protected:
  // The log callback appends to lines_, which is declared before logger_ and so exists before any
  // line can arrive. Port 0 lets the system pick a free port for the echo server.
  TunnelTest()
      : logger_("debug", [this](std::string_view l) { lines_.push_back(Message(std::string(l))); }),
        echo_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    factory_.Register("tcp", std::make_shared<transport::tcp::TCPTransport>());
    factory_.Register("h2c", std::make_shared<transport::h2c::H2CTransport>(cfg_.Client.WSPath));
    cfg_.Client.Protocol = "tcp";
    cfg_.Client.Token = "tok-1";
    // Stands in for the pauses between dial attempts: it records the requested length and returns
    // at once, so retries run without waiting. The on_sleep_ hook lets a test change the
    // surroundings between two attempts.
    options_.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      sleeps_.push_back(d);
      if (on_sleep_) on_sleep_();
      co_return;
    };
    asio::co_spawn(io_, EchoServer(echo_), asio::detached);
  }

  // Builds a new dialer from the current cfg_ and options_. Its resolver notes each address it is
  // asked for and answers with resolve_result_, which is an error until a test replaces it.
  TunnelDialer Dialer() {
    AddrResolver resolve = [this](const std::string& a)
        -> asio::awaitable<Result<std::vector<std::string>>> {
      resolved_.push_back(a);
      co_return resolve_result_;
    };
    return TunnelDialer(cfg_, factory_, resolve, logger_, options_);
  }

  int EchoPort() const { return echo_.local_endpoint().port(); }

  // `misbehave` is JSON and is inserted unquoted; literal braces are doubled because fmt reads
  // single ones as placeholders. The transport comes from cfg_, so Client.Protocol must be set
  // before this call.
  std::string ServerConfig(const std::string& misbehave = "{}", int timeout_ms = 30000) const {
    return fmt::format(R"({{"listen": "127.0.0.1:0", "transport": "{}", "tokens": ["tok-1", "tok-2"],
        "log_level": "debug", "handshake_timeout_ms": {}, "misbehave": {}}})",
                       cfg_.Client.Protocol, timeout_ms, misbehave);
  }

  // Through the tunnel to the echo server and back.
  asio::awaitable<Result<Bytes>> EchoThrough(TunnelDialer& d, Bytes data) {
    auto conn = co_await d.HandleConnect(
        TunnelTarget{"127.0.0.1", static_cast<std::uint16_t>(EchoPort()), 1});
    if (!conn) co_return conn.error();
    // The write completes before the first read starts, so `data` must be small enough for the
    // buffers along the way to hold the echo.
    auto w = co_await (*conn)->Write(asio::buffer(data));
    if (!w) co_return w.error();
    Bytes got(data.size());
    std::size_t have = 0;
    // A read may deliver less than was asked for, so the loop goes on until as many bytes came
    // back as were sent.
    while (have < got.size()) {
      auto n = co_await (*conn)->Read(asio::buffer(got.data() + have, got.size() - have));
      if (!n) co_return n.error();
      have += *n;
    }
    (void)(*conn)->Close();
    co_return got;
  }

  // Declared first and so destroyed last: the acceptor built on this context must not outlive it.
  asio::io_context io_;
  config::Config cfg_;
  transport::Factory factory_;
  std::vector<std::string> lines_;
  logger::Logger logger_;
  TunnelOptions options_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
  std::vector<std::string> resolved_;
  Result<std::vector<std::string>> resolve_result_{Error("no resolver in this test")};
  tcp::acceptor echo_;
};

TEST_F(TunnelTest, RelaysThroughRealServer) {
  struct Case {
    const char* protocol;
    bool encrypt;
    const char* misbehave;
  } cases[] = {
      {"tcp", false, "{}"},
      {"tcp", true, "{}"},
      {"h2c", false, "{}"},
      {"h2c", true, "{}"},
      {"tcp", true, R"({"dribble": true})"},
  };
  Bytes data(48 * 1024);
  // The values wrap at 256, so byte i holds i % 256. A lost or moved piece shows up unless its
  // shift is a multiple of 256.
  std::iota(data.begin(), data.end(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} encrypt={} {}", c.protocol, c.encrypt, c.misbehave));
    cfg_.Client.Protocol = c.protocol;
    cfg_.Client.Encrypt = c.encrypt;
    // Transport and faults are fixed in the server's configuration, so each case starts a process
    // of its own.
    testing::TunnelServerProcess server(ServerConfig(c.misbehave));
    cfg_.Client.ServerAddr = server.addr();
    auto d = Dialer();
    auto got = RunOn(io_, EchoThrough(d, data));
    ASSERT_TRUE(got.ok()) << got.error().message() << "\n" << server.process().Out();
    EXPECT_EQ(*got, data);
  }
}

TEST_F(TunnelTest, HandshakeBoundDoesNotOutliveTheHandshake) {
  // The 400 ms of silence below is four times this bound. A deadline left armed after the
  // handshake would end the tunnel before the text is echoed.
  options_.handshake_timeout = 100ms;
  cfg_.Client.Encrypt = true;
  testing::TunnelServerProcess server(ServerConfig());
  cfg_.Client.ServerAddr = server.addr();
  auto d = Dialer();
  // The coroutine reaches its captures through the closure, a temporary that lives until the end
  // of this statement. RunOn finishes the coroutine within it; keeping the awaitable to run later
  // would leave the captures dangling.
  auto got = RunOn(io_, [&]() -> asio::awaitable<Result<std::string>> {
    auto conn = co_await d.HandleConnect(
        TunnelTarget{"127.0.0.1", static_cast<std::uint16_t>(EchoPort()), 1});
    if (!conn) co_return conn.error();
    // Idle well past the bound: the tunnel must still be open.
    asio::steady_timer idle(co_await asio::this_coro::executor, 400ms);
    co_await idle.async_wait(use_nothrow);
    (void)co_await (*conn)->Write(asio::buffer(std::string("still here")));
    std::string back(10, '\0');
    std::size_t have = 0;
    while (have < back.size()) {
      auto n = co_await (*conn)->Read(asio::buffer(back.data() + have, back.size() - have));
      if (!n) co_return n.error();
      have += *n;
    }
    co_return back;
  }());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "still here");
}

TEST_F(TunnelTest, ServerFaultsGiveExactErrors) {
  struct Case {
    const char* name;
    bool encrypt;
    std::string misbehave;
    std::string token;
    std::string want;
  } cases[] = {
      {"wrong token", false, "{}", "nope", "握手认证失败: 认证失败: invalid token"},
      {"wrong token, scrambled", true, "{}", "bad", "握手认证失败: 认证失败: invalid token"},
      {"refusal", true, R"({"refuse_message": "账户已过期"})", "", "握手认证失败: 认证失败: 账户已过期"},
      {"oversized", false, R"({"oversized_length": 1048577})", "", "握手认证失败: 数据包过大: 1048577 字节"},
      {"close mid-payload", true, R"({"close_mid_payload": true})", "", "握手认证失败: EOF"},
      {"silent", false, R"({"silent": true})", "", "握手认证失败: i/o timeout"},
  };
  // Keeps the silent case short, but it applies to every case, so the other servers have to answer
  // within 300 ms too.
  options_.handshake_timeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Client.Encrypt = c.encrypt;
    // An empty token in the table means the accepted "tok-2", so that the configured fault, not
    // the token, decides the outcome.
    cfg_.Client.Token = c.token.empty() ? "tok-2" : c.token;
    testing::TunnelServerProcess server(ServerConfig(c.misbehave));
    cfg_.Client.ServerAddr = server.addr();
    auto d = Dialer();
    auto conn = RunOn(io_, d.HandleConnect({"127.0.0.1", 80, 1}));
    ASSERT_FALSE(conn.ok());
    // Outer prefix and inner cause are compared as one text, so rewording either of them fails
    // here.
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

TEST_F(TunnelTest, H2CServerRefusesAnUnknownPath) {
  cfg_.Client.Protocol = "h2c";
  // The client's h2c transport was registered with the path from the default configuration, which
  // is not "/elsewhere".
  testing::TunnelServerProcess server(R"({"listen": "127.0.0.1:0", "transport": "h2c",
      "ws_path": "/elsewhere", "tokens": ["tok-1"]})");
  cfg_.Client.ServerAddr = server.addr();
  auto d = Dialer();
  auto conn = RunOn(io_, d.HandleConnect({"127.0.0.1", 80, 1}));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "连接服务器失败: upgrade failed, status: 404 404 Not Found");
  EXPECT_EQ(sleeps_.size(), 2u);  // a refused upgrade is a failed dial, retried
}

// A scripted server that records what the client sends.
struct Wire {
  Bytes handshake;
  // Kept as it came off the socket, scrambled or not, for comparison with bytes the test encrypts
  // itself.
  Bytes target_raw;
  Bytes relayed;
};

// Reads a four-byte big-endian length and then that many bytes; a header of 0, 0, 1, 2 means 258.
// A failed read throws, and the exception reaches the test through the scripted server's future.
asio::awaitable<Bytes> ReadFrame(tcp::socket& s) {
  std::uint8_t h[4];
  co_await asio::async_read(s, asio::buffer(h), asio::use_awaitable);
  // The first byte is widened before its shift, since 128 or more shifted by 24 would not fit in a
  // signed int.
  Bytes p((std::size_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3]);
  co_await asio::async_read(s, asio::buffer(p), asio::use_awaitable);
  co_return p;
}

// Plays the server's side in a fixed order: handshake, response, target, relayed bytes, "pong".
// Each read waits for the client's matching step, so a client that skips or reorders one stalls or
// fails the test.
asio::awaitable<void> ScriptedServer(tcp::acceptor& acc, Wire& wire, std::size_t relayed) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  wire.handshake = co_await ReadFrame(s);
  auto req = DecodeHandshakeRequest(wire.handshake);
  Bytes resp = EncodeHandshakeResponse({true, "ok"});
  // The response is scrambled only if the request carried a key, as the client then expects it so.
  if (req.ok() && !req->random_key.empty()) {
    auto key = crypto::Base64Decode(req->random_key);
    resp = crypto::NewCipher(*key)->Clone().Encrypt(resp);
  }
  // Only the lowest length byte is filled in, so `resp` must stay below 256 bytes.
  std::uint8_t h[4] = {0, 0, 0, static_cast<std::uint8_t>(resp.size())};
  co_await asio::async_write(s, asio::buffer(h), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(resp), asio::use_awaitable);
  wire.target_raw = co_await ReadFrame(s);
  // Relayed data carry no length header, so the caller has to say how many bytes to wait for.
  wire.relayed.resize(relayed);
  co_await asio::async_read(s, asio::buffer(wire.relayed), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(std::string("pong")), asio::use_awaitable);
}

TEST_F(TunnelTest, WireBytesAreExact) {
  struct Case {
    const char* protocol;  // "quic" here is the tcp transport under that name
    bool encrypt;
    // Whether the request should contain a key. Over "quic" none is expected even though encrypt
    // is set.
    bool keyed;
  } cases[] = {{"tcp", false, false}, {"tcp", true, true}, {"quic", true, false}};
  factory_.Register("quic", std::make_shared<transport::tcp::TCPTransport>());
  const Bytes relayed = {'p', 'i', 'n', 'g', 0, 1, 2};
  const TunnelTarget target{"example.com", 80, 1};
  const Bytes target_plain = EncodeTargetInfo({"example.com", 80, 1, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} encrypt={}", c.protocol, c.encrypt));
    cfg_.Client.Protocol = c.protocol;
    cfg_.Client.Encrypt = c.encrypt;
    cfg_.Client.Token = std::string(32, 'T');  // str8 form
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    cfg_.Client.ServerAddr = fmt::format("127.0.0.1:{}", acc.local_endpoint().port());
    Wire wire;
    // The acceptor is already listening, so the client can connect before this coroutine has first
    // run. Both sides then advance inside RunOn below.
    auto done = asio::co_spawn(io_, ScriptedServer(acc, wire, relayed.size()), asio::use_future);
    auto d = Dialer();
    auto reply = RunOn(io_, [&]() -> asio::awaitable<Result<std::string>> {
      auto conn = co_await d.HandleConnect(target);
      if (!conn) co_return conn.error();
      (void)co_await (*conn)->Write(asio::buffer(relayed));
      std::string pong(4, '\0');
      std::size_t have = 0;
      while (have < 4) {
        auto n = co_await (*conn)->Read(asio::buffer(pong.data() + have, 4 - have));
        if (!n) co_return n.error();
        have += *n;
      }
      co_return pong;
    }());
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, "pong");  // the server's raw bytes arrive unchanged
    // Rethrows an exception from the scripted server before its recorded bytes are examined.
    done.get();

    auto req = DecodeHandshakeRequest(wire.handshake);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(wire.handshake, EncodeHandshakeRequest(*req));  // token first, shortest forms
    EXPECT_EQ(wire.handshake[0], c.keyed ? 0x82 : 0x81);
    // The map header takes one byte and "token" with its own header six, which puts the token's
    // header at index 7.
    EXPECT_EQ(wire.handshake[7], 0xd9);  // str8 for the 32-byte token
    EXPECT_EQ(req->token, cfg_.Client.Token);
    if (c.keyed) {
      // 16 key bytes are five groups of three, giving 20 characters, plus one byte that becomes
      // two characters and "==": 24 in all, with the padding at index 22.
      ASSERT_EQ(req->random_key.size(), 24u);
      EXPECT_EQ(req->random_key.substr(22), "==");
      auto cipher = crypto::NewCipher(*crypto::Base64Decode(req->random_key));
      // Scrambled from index 0 again, not continuing after the response.
      EXPECT_EQ(wire.target_raw, cipher->Clone().Encrypt(target_plain));
    } else {
      EXPECT_TRUE(req->random_key.empty());
      EXPECT_EQ(wire.target_raw, target_plain);
    }
    EXPECT_EQ(wire.relayed, relayed);  // relayed data are never scrambled
  }
}

TEST_F(TunnelTest, RetriesThreeTimesPerAddressWithGrowingPauses) {
  const int closed = torva::testing::FreeTcpPort();
  cfg_.Client.ServerAddr = fmt::format("127.0.0.1:{}", closed);
  auto d = Dialer();
  auto conn = RunOn(io_, d.ConnectToServer());
  ASSERT_FALSE(conn.ok());

  // With one address the last dial error comes back as it is.
  transport::tcp::TCPTransport direct;
  // Dialing the same closed port directly yields the expected text, so the test does not depend on
  // the system's wording.
  auto want = RunOn(io_, direct.Dial({}, cfg_.Client.ServerAddr));
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(conn.error().message(), want.error().message());
  // Three attempts have two pauses between them; none follows the last failure.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{2000ms, 3000ms}));
  EXPECT_TRUE(resolved_.empty()) << "an IP address needs no DoH";

  const std::string a = cfg_.Client.ServerAddr, e = want.error().message();
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "DEBUG 尝试连接到服务器 [1/1]: " + a,
                        "WARN 连接失败 " + a + "，重试 1/2: " + e,
                        "WARN 连接失败 " + a + "，重试 2/2: " + e,
                        "DEBUG 连接失败: " + a + " - " + e,
                    }));
}

TEST_F(TunnelTest, HostNameGoesThroughDoHAndEveryAddressIsTried) {
  const int p1 = torva::testing::FreeTcpPort(), p2 = torva::testing::FreeTcpPort();
  const std::string a1 = fmt::format("127.0.0.1:{}", p1), a2 = fmt::format("127.0.0.1:{}", p2);
  cfg_.Client.ServerAddr = "tunnel.test:443";
  resolve_result_ = std::vector<std::string>{a1, a2};
  auto d = Dialer();
  auto conn = RunOn(io_, d.ConnectToServer());
  ASSERT_FALSE(conn.ok());

  transport::tcp::TCPTransport direct;
  auto last = RunOn(io_, direct.Dial({}, a2));
  ASSERT_FALSE(last.ok());
  // With several addresses the error states their number and carries the failure of the last one
  // tried, here a2.
  EXPECT_EQ(conn.error().message(),
            "连接到所有地址都失败了 (尝试了2个): " + last.error().message());
  // The resolver receives host and port together and is asked once, while the first log line names
  // the host alone.
  EXPECT_EQ(resolved_, std::vector<std::string>{"tunnel.test:443"});
  // The pauses start again at 2 s for the second address instead of growing further.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{2000ms, 3000ms, 2000ms, 3000ms}));
  ASSERT_GE(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "DEBUG 使用Cloudflare DoH解析域名: tunnel.test");
  EXPECT_EQ(lines_[1], "DEBUG DoH解析成功: tunnel.test:443 -> [" + a1 + " " + a2 + "] (共2个IP)");
  EXPECT_EQ(lines_[2], "DEBUG 尝试连接到服务器 [1/2]: " + a1);
  // Searched for, not indexed, because the retry lines of the first address come in between.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "DEBUG 尝试连接到服务器 [2/2]: " + a2),
            lines_.end());
}

TEST_F(TunnelTest, DoHFailureFallsBackToTheAddressAsWritten) {
  // "localhost" is not an IP address, so the resolver is asked first. The echo server speaks no
  // tunnel protocol, which is enough because ConnectToServer only has to establish the connection.
  cfg_.Client.ServerAddr = fmt::format("localhost:{}", EchoPort());
  resolve_result_ = Error("resolver down");
  auto d = Dialer();
  auto conn = RunOn(io_, d.ConnectToServer());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (void)(*conn)->Close();
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "DEBUG 使用Cloudflare DoH解析域名: localhost",
                        "ERROR DoH解析失败，尝试使用原始地址: resolver down",
                        "DEBUG 尝试连接到服务器 [1/1]: " + cfg_.Client.ServerAddr,
                        "DEBUG 成功连接到服务器: " + cfg_.Client.ServerAddr,
                    }));
}

TEST_F(TunnelTest, ASecondAttemptCanSucceed) {
  const int port = torva::testing::FreeTcpPort();
  cfg_.Client.ServerAddr = fmt::format("127.0.0.1:{}", port);
  std::optional<tcp::acceptor> late;
  // The server comes up during the first pause.
  on_sleep_ = [&] {
    // Binds once only; at a second pause the port would already be held by `late` itself.
    if (!late) late.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  };
  auto d = Dialer();
  auto conn = RunOn(io_, d.ConnectToServer());
  // Nobody accepts on the late listener. The system completes TCP connections into its backlog,
  // and that is enough for the dial to succeed.
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(lines_.back(), "DEBUG 成功连接到服务器: " + cfg_.Client.ServerAddr);
}

TEST_F(TunnelTest, UnknownProtocolFailsBeforeAnyNetworkActivity) {
  // None of these names is registered in the fixture's factory; "TCP" shows that upper and lower
  // case are told apart.
  for (const char* protocol : {"TCP", "", "ws"}) {
    cfg_.Client.Protocol = protocol;
    cfg_.Client.ServerAddr = "tunnel.test:443";
    auto d = Dialer();
    auto conn = RunOn(io_, d.HandleConnect({"1.2.3.4", 443, 1}));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), fmt::format("连接服务器失败: 不支持的传输协议: {}", protocol));
    // The unprefixed error must stay reachable as the cause, not only as text inside the outer
    // message.
    ASSERT_NE(conn.error().cause(), nullptr);
    EXPECT_EQ(conn.error().cause()->message(), fmt::format("不支持的传输协议: {}", protocol));
  }
  // Checked after all three rounds: no lookup and no log line means the protocol was refused
  // before the host name was looked at.
  EXPECT_TRUE(resolved_.empty());
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace torva::client
