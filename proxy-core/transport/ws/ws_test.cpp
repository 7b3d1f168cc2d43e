#include "transport/ws/ws.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "testing/tcp_harness.hpp"
#include "testing/tls_certs.hpp"
#include "transport/frame.hpp"

namespace torva::transport::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using namespace std::chrono_literals;
using torva::testing::RunCoro;
using torva::testing::TcpTestServer;
using Socket = asio::ip::tcp::socket;
using ServerWS = websocket::stream<Socket&>;

DialContext In(Clock::duration d) { return DialContext{Clock::now() + d}; }

WSOptions Quick() {
  WSOptions o;
  o.handshake_timeout = 3s;
  o.ping_period = 1h;  // no heartbeat unless a test asks for it
  return o;
}

std::string Text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

// What the scripted server saw.
struct Seen {
  std::mutex mu;
  http::request<http::empty_body> request;
  std::vector<std::pair<bool, std::string>> messages;  // binary?, bytes
  int pings = 0;
  std::string ping_data;
  std::string pong_data;
  std::string end;  // how the server's last read ended
};

// A blocking Beast server: reads the upgrade request, accepts it, then runs
// `script` on the stream.
TcpTestServer::Session WSServer(Seen& seen, std::function<void(ServerWS&, Seen&)> script) {
  return [&seen, script = std::move(script)](Socket& s) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lk(seen.mu);
      seen.request = req;
    }
    ServerWS ws(s);
    ws.control_callback([&seen](websocket::frame_type kind, beast::string_view data) {
      std::lock_guard lk(seen.mu);
      if (kind == websocket::frame_type::ping) {
        ++seen.pings;
        seen.ping_data = std::string(data);
      } else if (kind == websocket::frame_type::pong) {
        seen.pong_data = std::string(data);
      }
    });
    ws.accept(req, ec);
    if (ec) return;
    script(ws, seen);
  };
}

// Reads messages until an error; records them and the error.
void Drain(ServerWS& ws, Seen& seen) {
  for (;;) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    std::lock_guard lk(seen.mu);
    if (ec) {
      seen.end = ec == websocket::error::closed ? "close frame" : "tcp end";
      return;
    }
    seen.messages.emplace_back(ws.got_binary(), Text(b));
  }
}

void Send(ServerWS& ws, const std::string& data, bool binary = true) {
  ws.binary(binary);
  ws.write(asio::buffer(data));
}

asio::awaitable<ConnectionPtr> MustDial(const std::string& address, std::string path = "/",
                                        WSOptions o = Quick()) {
  auto r = co_await WSTransport(std::move(path), o).Dial(In(5s), address);
  CO_ASSERT_OK(r);
  co_return std::move(*r);
}

TEST(WSURL, BuildAndParse) {
  struct Case {
    std::string address, path, url, dial, authority, target;
  };
  const Case cases[] = {
      {"203.0.113.7:443", "/api/v1/rpc/message", "ws://203.0.113.7:443/api/v1/rpc/message",
       "203.0.113.7:443", "203.0.113.7:443", "/api/v1/rpc/message"},
      {"ws://h.example:8080", "/p", "ws://h.example:8080/p", "h.example:8080", "h.example:8080",
       "/p"},
      {"wss://h.example", "/p", "wss://h.example/p", "h.example:443", "h.example", "/p"},
      {"[::1]:9", "/", "ws://[::1]:9/", "[::1]:9", "[::1]:9", "/"},
      {"ws://[::1]", "", "ws://[::1]", "[::1]:80", "[::1]", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(BuildURL(c.address, c.path), c.url);
    auto p = ParseURL(c.url);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->dial, c.dial);
    EXPECT_EQ(p->authority, c.authority);
    EXPECT_EQ(p->target, c.target);
  }
  EXPECT_FALSE(ParseURL("http://x/").ok());
}

TEST(WSTransport, HandshakeCarriesNoExtrasAndEveryWriteIsOneBinaryMessage) {
  Seen seen;
  TcpTestServer server("127.0.0.1", WSServer(seen, Drain));
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address(), "/api/v1/rpc/message");
    const std::string payload(3000, 'x');  // longer than the write buffer
    CO_ASSERT_OK(co_await SendDataWithLength(*conn, asio::buffer(payload)));
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("tail"))));
    CO_ASSERT_OK(conn->Close());
  });
  ASSERT_TRUE(server.WaitSessions(1));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.request.method(), http::verb::get);
  EXPECT_EQ(seen.request.target(), "/api/v1/rpc/message");
  EXPECT_EQ(seen.request[http::field::host], server.address());
  std::set<std::string> fields;
  for (const auto& f : seen.request) fields.insert(std::string(f.name_string()));
  EXPECT_EQ(fields, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                           "Sec-WebSocket-Version"}));
  ASSERT_EQ(seen.messages.size(), 3u);
  EXPECT_EQ(seen.messages[0], std::make_pair(true, std::string("\0\0\x0b\xb8", 4)));
  EXPECT_EQ(seen.messages[1], std::make_pair(true, std::string(3000, 'x')));
  EXPECT_EQ(seen.messages[2], std::make_pair(true, std::string("tail")));
  // Close sent no close frame: the server saw the TCP connection end.
  EXPECT_EQ(seen.end, "tcp end");
}

TEST(WSConnection, ReadsKeepTheRestOfAMessage) {
  Seen seen;
  TcpTestServer server("127.0.0.1", WSServer(seen, [](ServerWS& ws, Seen& seen) {
                         Send(ws, std::string(40000, 'a'));
                         Send(ws, std::string("\0\0\0\x05hello", 9));
                         Send(ws, "");                  // not the end of the stream
                         Send(ws, "text frame", false);  // text reads like binary
                         Drain(ws, seen);
                       }));
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address());
    std::vector<char> buf(32768);
    auto a = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_OK(a);
    EXPECT_EQ(*a, 32768u);
    auto b = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_OK(b);
    EXPECT_EQ(*b, 7232u);
    EXPECT_EQ(std::string(buf.data(), *b), std::string(7232, 'a'));
    // A frame in one message, taken with a 4-byte buffer first.
    auto frame = co_await ReceiveDataWithLength(*conn);
    CO_ASSERT_OK(frame);
    EXPECT_EQ(std::string(frame->begin(), frame->end()), "hello");
    auto empty = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_OK(empty);
    EXPECT_EQ(*empty, 0u);
    auto text = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_OK(text);
    EXPECT_EQ(std::string(buf.data(), *text), "text frame");
    (void)conn->Close();
  });
}

TEST(WSConnection, MessageSizeLimit) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case c : {Case{kMaxMessageSize, true}, Case{kMaxMessageSize + 1, false}}) {
    SCOPED_TRACE(c.size);
    Seen seen;
    TcpTestServer server("127.0.0.1", WSServer(seen, [&c](ServerWS& ws, Seen& seen) {
                           Send(ws, std::string(c.size, 'm'));
                           Drain(ws, seen);
                         }));
    RunCoro([&]() -> asio::awaitable<void> {
      auto conn = co_await MustDial(server.address());
      std::vector<char> buf(c.size);
      auto r = co_await conn->Read(asio::buffer(buf));
      if (c.ok) {
        CO_ASSERT_OK(r);
        EXPECT_EQ(*r, c.size);
      } else {
        CO_ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "websocket: read limit exceeded");
        auto again = co_await conn->Read(asio::buffer(buf));
        CO_ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message(), r.error().message());
      }
      (void)conn->Close();
    });
    ASSERT_TRUE(server.WaitSessions(1));
    if (!c.ok) {
      std::lock_guard lk(seen.mu);
      EXPECT_EQ(seen.end, "close frame");  // the client's layer answered 1009
    }
  }
}

TEST(WSConnection, CloseCodes) {
  struct Case {
    std::string name;
    int code;  // 0: the server drops the TCP connection
    std::string want;
  };
  const Case cases[] = {
      {"normal", 1000, "WebSocket读取异常: websocket: close 1000 (normal): bye"},
      {"going away", 1001, "websocket: close 1001 (going away): bye"},
      {"internal error", 1011, "WebSocket读取异常: websocket: close 1011 (internal server error): bye"},
      {"tcp end", 0, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    TcpTestServer server("127.0.0.1", WSServer(seen, [&c](ServerWS& ws, Seen& seen) {
                           Send(ws, "first");
                           if (c.code == 0) {
                             ws.next_layer().shutdown(Socket::shutdown_both);
                             return;
                           }
                           boost::system::error_code ec;
                           ws.close(websocket::close_reason(
                                        static_cast<websocket::close_code>(c.code), "bye"),
                                    ec);
                           Drain(ws, seen);
                         }));
    RunCoro([&]() -> asio::awaitable<void> {
      auto conn = co_await MustDial(server.address());
      char buf[64];
      auto first = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_OK(first);
      auto r = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().cause() != nullptr, c.want.starts_with("WebSocket读取异常"));
      auto again = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message(), c.want);
      (void)conn->Close();
    });
  }
}

TEST(WSConnection, PingsAreAnsweredAndTheHeartbeatPings) {
  Seen seen;
  TcpTestServer server("127.0.0.1", WSServer(seen, [](ServerWS& ws, Seen& seen) {
                         ws.ping("are you there");
                         // The pong and the heartbeat's pings arrive while
                         // the server waits for the client's message.
                         Drain(ws, seen);
                       }));
  WSOptions o = Quick();
  o.ping_period = 30ms;
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address(), "/", o);
    // The client's layer answers pings while a Read is pending.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&conn]() -> asio::awaitable<void> {
          char buf[8];
          (void)co_await conn->Read(asio::buffer(buf));
        },
        asio::detached);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
      std::lock_guard lk(seen.mu);
      if (seen.pings >= 2 && seen.pong_data == "are you there") break;
    }
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("done"))));
    (void)conn->Close();
  });
  ASSERT_TRUE(server.WaitSessions(1));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.pong_data, "are you there");
  EXPECT_GE(seen.pings, 2);
  EXPECT_EQ(seen.ping_data, "");
}

TEST(WSConnection, ReadDeadlineArmedAtDialAndMovedByPongs) {
  WSOptions o = Quick();
  o.pong_wait = 300ms;
  struct Case {
    std::string name;
    int pongs;  // unsolicited pongs, 100 ms apart, before the server falls silent
  };
  for (const Case& c : {Case{"silent server", 0}, Case{"pongs then silence", 6}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::atomic<bool> done{false};
    TcpTestServer server("127.0.0.1", WSServer(seen, [&](ServerWS& ws, Seen& seen) {
                           for (int i = 0; i < c.pongs; ++i) {
                             ws.pong("");
                             std::this_thread::sleep_for(100ms);
                           }
                           for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
                         }));
    RunCoro([&]() -> asio::awaitable<void> {
      auto conn = co_await MustDial(server.address(), "/", o);
      const auto start = Clock::now();
      char buf[8];
      auto r = co_await conn->Read(asio::buffer(buf));
      const auto took = Clock::now() - start;
      CO_ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().IsTimeout()) << r.error().message();
      EXPECT_EQ(r.error().message(), "i/o timeout");
      // The last pong came about pongs*100 ms in; the deadline is 300 ms on.
      EXPECT_GE(took, std::chrono::milliseconds(std::max(0, c.pongs - 1) * 100 + 250));
      done = true;
      (void)conn->Close();
    });
  }
}

TEST(WSConnection, CallerDeadlinesAndClose) {
  Seen seen;
  TcpTestServer server("127.0.0.1", WSServer(seen, Drain));
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address());
    // A caller's read deadline replaces the one set at dial.
    CO_ASSERT_OK(conn->SetReadDeadline(Clock::now() + 50ms));
    char buf[8];
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsTimeout());
    // A write deadline already passed fails the next write.
    CO_ASSERT_OK(conn->SetWriteDeadline(Clock::now() - 1ms));
    auto w = co_await conn->Write(asio::buffer(std::string_view("x")));
    CO_ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "WebSocket写入失败: i/o timeout");
    CO_ASSERT_OK(conn->Close());
    auto second = conn->Close();
    CO_ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "use of closed network connection");
    auto after = co_await conn->Write(asio::buffer(std::string_view("x")));
    CO_ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().message().starts_with("WebSocket写入失败: ")) << after.error().message();
  });
  ASSERT_TRUE(server.WaitSessions(1));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.end, "tcp end");
}

TEST(WSTransport, DialFailures) {
  struct Case {
    std::string name;
    std::function<void(Socket&)> session;  // empty: nobody listens
    std::string want_prefix;
  };
  const Case cases[] = {
      {"refused", {}, "WebSocket连接失败: dial tcp 127.0.0.1:"},
      {"not found",
       [](Socket& s) {
         testing::ReadUntil(s, "\r\n\r\n");
         testing::WriteAll(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
         testing::ReadToEnd(s);
       },
       "WebSocket连接失败: "},
      {"silent", [](Socket& s) { testing::ReadToEnd(s); }, "WebSocket连接失败: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address;
    std::unique_ptr<TcpTestServer> server;
    if (c.session) {
      server = std::make_unique<TcpTestServer>("127.0.0.1", c.session);
      address = server->address();
    } else {
      TcpTestServer probe("127.0.0.1", [](Socket&) {}, 0);
      address = probe.address();  // closed again when `probe` ends
    }
    WSOptions o = Quick();
    o.handshake_timeout = 300ms;
    auto r = RunCoro([&] { return WSTransport("/", o).Dial(In(5s), address); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

// A blocking Beast wss server presenting `id`: echoes every message until
// the connection ends. Records the TLS server name the client sent.
TcpTestServer::Session WSSEchoServer(const testing::TlsIdentity& id, std::mutex& mu,
                                     std::string& sni) {
  return [&id, &mu, &sni](Socket& s) {
    namespace ssl = asio::ssl;
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(id.cert_pem));
    ctx.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    ssl::stream<Socket&> tls(s, ctx);
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lk(mu);
      sni = name;
    }
    websocket::stream<ssl::stream<Socket&>&> ws(tls);
    ws.accept(ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      ws.binary(ws.got_binary());
      ws.write(b.data(), ec);
      if (ec) return;
    }
  };
}

// The CA certificate as a file for WSOptions::extra_ca_file, removed again
// when the test ends.
struct CAFile {
  CAFile(const testing::TlsTestCA& ca, const std::string& name)
      : path(ca.WriteCertFile(::testing::TempDir(),
                              fmt::format("ws_test_{}_{}.pem", ::getpid(), name))) {}
  ~CAFile() { std::remove(path.c_str()); }
  const std::string path;
};

TEST(WSTransport, WssEchoesByteExact) {
  testing::TlsTestCA ca;
  const auto id = ca.Issue({"localhost", "127.0.0.1"});
  std::mutex mu;
  std::string sni;
  TcpTestServer server("127.0.0.1", WSSEchoServer(id, mu, sni));
  WSOptions o = Quick();
  const CAFile ca_file(ca, "echo");
  o.extra_ca_file = ca_file.path;
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string address = fmt::format("wss://localhost:{}", server.port());
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(address, "/tunnel", o);
    // A length prefix and its payload, as the tunnel writes a frame.
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(data.data(), 4)));
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(data.data() + 4, data.size() - 4)));
    std::string got(data.size(), '\0');
    CO_ASSERT_OK(co_await ReadFull(*conn, asio::buffer(got)));
    EXPECT_TRUE(got == data);
    CO_ASSERT_OK(conn->Close());
  });
  EXPECT_TRUE(server.WaitSessions(1));
  std::lock_guard lk(mu);
  EXPECT_EQ(sni, "localhost");
}

TEST(WSTransport, WssRefusesCertificatesItCannotVerify) {
  testing::TlsTestCA trusted("trusted CA");
  testing::TlsTestCA stranger("stranger CA");
  struct Case {
    std::string name;
    testing::TlsIdentity id;
  };
  const Case cases[] = {
      {"unknown authority", stranger.Issue({"localhost", "127.0.0.1"})},
      {"other host name", trusted.Issue({"other.example"})},
  };
  WSOptions o = Quick();
  const CAFile ca_file(trusted, "refuse");
  o.extra_ca_file = ca_file.path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string sni;
    TcpTestServer server("127.0.0.1", WSSEchoServer(c.id, mu, sni));
    const std::string address = fmt::format("wss://localhost:{}", server.port());
    auto r = RunCoro([&] { return WSTransport("/", o).Dial(In(5s), address); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("WebSocket连接失败: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(server.WaitSessions(1));
  }
}

// The dial's time limit also holds inside TLS: a server that completes the
// TLS handshake and then stays silent.
TEST(WSTransport, WssSilentServerTimesOut) {
  testing::TlsTestCA ca;
  const auto id = ca.Issue({"localhost", "127.0.0.1"});
  TcpTestServer server("127.0.0.1", [&id](Socket& s) {
    namespace ssl = asio::ssl;
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(id.cert_pem));
    ctx.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    ssl::stream<Socket&> tls(s, ctx);
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    testing::ReadToEnd(s);
  });
  WSOptions o = Quick();
  const CAFile ca_file(ca, "silent");
  o.extra_ca_file = ca_file.path;
  o.handshake_timeout = 300ms;
  const std::string address = fmt::format("wss://127.0.0.1:{}", server.port());
  auto r = RunCoro([&] { return WSTransport("/", o).Dial(In(5s), address); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WebSocket连接失败: i/o timeout");
}

// The listening side as the tunnel server uses it.
TEST(WSListener, EchoesAndRefusesOtherPaths) {
  asio::io_context io;
  WSListenerOptions lo;
  lo.path = "/api/v1/rpc/message";
  auto listener = WSListener::Listen(io.get_executor(), "127.0.0.1:0", lo);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  std::atomic<int> refused{0};
  std::atomic<bool> server_saw_end{false};
  asio::co_spawn(
      io,
      (*listener)->Serve(
          [&server_saw_end](std::unique_ptr<WSServerConnection> conn) -> asio::awaitable<void> {
            std::vector<char> buf(1 << 20);
            auto n = co_await ReadFull(*conn, asio::buffer(buf.data(), 4));
            if (!n) co_return;
            // One write longer than a client's message limit.
            std::vector<char> big(kMaxMessageSize + 100, 'b');
            (void)co_await conn->Write(asio::buffer(big));
            (void)conn->CloseWrite();
            // The client's layer ends the connection on the end of its
            // reading side.
            auto m = co_await conn->Read(asio::buffer(buf));
            server_saw_end = !m.ok();
            (void)conn->Close();
          },
          [&refused](const std::string&, const Error&) { ++refused; }),
      asio::detached);
  std::thread server([&io] { io.run(); });
  const std::string address = (*listener)->Addr();
  struct Stop {
    asio::io_context& io;
    std::thread& t;
    ~Stop() {
      io.stop();
      t.join();
    }
  } stop{io, server};

  RunCoro([&]() -> asio::awaitable<void> {
    auto bad = co_await WSTransport("/other", Quick()).Dial(In(5s), address);
    CO_ASSERT_FALSE(bad.ok());
    auto conn = co_await MustDial(address, "/api/v1/rpc/message");
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("ping"))));
    std::vector<char> got(kMaxMessageSize + 100);
    CO_ASSERT_OK(co_await ReadFull(*conn, asio::buffer(got)));
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(kMaxMessageSize + 100, 'b'));
    char buf[8];
    auto end = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().IsEof()) << end.error().message();
    (void)conn->Close();
  });
  for (int i = 0; i < 200 && (refused.load() == 0 || !server_saw_end); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused.load(), 1);
  EXPECT_TRUE(server_saw_end);
  (*listener)->Close();
}

}  // namespace
}  // namespace torva::transport::ws
