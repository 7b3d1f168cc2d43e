/*
 * Drives the WebSocket client transport and the listener over loopback TCP and compares what each
 * side reads, writes and reports. Client tests dial a scripted blocking server that runs Beast, or
 * raw socket code where the exact frames matter; listener tests run the listener on its own thread
 * and connect to it with the real client or a hand-written handshake. Test coroutines go through
 * RunCoro while the servers work on other threads, so shared records sit behind a mutex or in
 * atomics. Tests wait for a session to end, or poll, before they read those records.
 */
#include "transport/ws/ws.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
#include <fcntl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "testing/tcp_harness.hpp"
#include "testing/tls_certs.hpp"
#include "transport/address.hpp"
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

// The deadline is fixed when this is called, not when the dial starts, so build the context in the
// Dial call itself. The 5 s used throughout exceed the handshake timeouts of 3 s and 300 ms, so
// the handshake timeout is the limit that fires first.
DialContext In(Clock::duration d) { return DialContext{Clock::now() + d}; }

// An io_context run on a thread of its own until the end of the scope.
class RunningLoop {
 public:
  // run() returns at once on a context that has no work, so spawn the coroutine or hold a work
  // guard before constructing this.
  explicit RunningLoop(asio::io_context& io) : io_(io), thread_([&io] { io.run(); }) {}
  ~RunningLoop() {
    // Stopping comes first because a pending accept or a work guard keeps run() from returning,
    // and join() would then wait forever.
    io_.stop();
    thread_.join();
  }
  // Gives access to the native handle, which the descriptor test needs to read this thread's CPU
  // clock.
  std::thread& thread() { return thread_; }

 private:
  asio::io_context& io_;
  std::thread thread_;
};

// Baseline options for the tests. Each caller gets its own copy and overrides single fields, such
// as a 300 ms handshake timeout where the dial is meant to fail.
WSOptions Quick() {
  WSOptions o;
  o.handshake_timeout = 3s;
  o.ping_period = 1h;  // no heartbeat unless a test asks for it
  return o;
}

std::string Text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

// What the scripted server saw.
struct Seen {
  // The session fills the fields below on the server's side while the test body reads them, so
  // both take this lock. A Seen is declared before its server and therefore outlives it.
  std::mutex mu;
  http::request<http::empty_body> request;
  std::vector<std::pair<bool, std::string>> messages;  // binary?, bytes
  int pings = 0;
  // Holds the payload of the latest ping only; each new ping overwrites it, and pong_data works
  // the same way.
  std::string ping_data;
  std::string pong_data;
  std::string end;  // how the server's last read ended
};

// A blocking Beast server: reads the upgrade request, accepts it, then runs
// `script` on the stream.
TcpTestServer::Session WSServer(Seen& seen, std::function<void(ServerWS&, Seen&)> script) {
  // The session keeps its own copy of the script, because it runs after this function has
  // returned. The record is held by reference, so the caller's Seen must stay alive as long as the
  // server.
  return [&seen, script = std::move(script)](Socket& s) {
    // Bytes read past the request head would stay in this buffer and not reach the stream below. A
    // client sends no frames before it has the 101 response, so none are expected here.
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
    // Beast calls this from inside a read on the stream, so pings and pongs are counted only while
    // the script is reading, usually in Drain. Close frames arrive here too and match neither
    // branch; Drain records those.
    ws.control_callback([&seen](websocket::frame_type kind, beast::string_view data) {
      std::lock_guard lk(seen.mu);
      if (kind == websocket::frame_type::ping) {
        ++seen.pings;
        seen.ping_data = std::string(data);
      } else if (kind == websocket::frame_type::pong) {
        seen.pong_data = std::string(data);
      }
    });
    // Takes the request parsed above instead of reading one from the socket, which lets the test
    // inspect the headers and still complete the handshake.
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
    // Locked only after the read has returned: the control callback takes the same mutex from
    // within ws.read, so holding it across the read would deadlock.
    std::lock_guard lk(seen.mu);
    if (ec) {
      // Beast reports error::closed once a close frame has been received. Any other error, such as
      // the end of the stream or a reset, counts as the TCP connection ending.
      seen.end = ec == websocket::error::closed ? "close frame" : "tcp end";
      return;
    }
    seen.messages.emplace_back(ws.got_binary(), Text(b));
  }
}

void Send(ServerWS& ws, const std::string& data, bool binary = true) {
  // The message type is a setting of the stream that stays in force, so it is set on each call;
  // otherwise a text message would turn the following ones into text.
  ws.binary(binary);
  ws.write(asio::buffer(data));
}

// A frame header as it crossed the wire, read without a WebSocket layer.
struct FrameHead {
  bool fin = false;
  int opcode = -1;  // -1: the header could not be read
  std::uint64_t len = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
};

// Parses the 2-byte head, the extended length and the mask key in wire order. The opcode is stored
// last, so a failure at any step leaves it at -1 even when fin, masked or len are already filled
// in.
FrameHead ReadFrameHead(Socket& s) {
  boost::system::error_code ec;
  std::uint8_t b[2];
  FrameHead h;
  if (asio::read(s, asio::buffer(b), ec) != 2) return h;
  h.fin = (b[0] & 0x80) != 0;
  h.masked = (b[1] & 0x80) != 0;
  h.len = b[1] & 0x7f;
  // A 7-bit value below 126 is the length itself; 126 means 2 more length bytes follow and 127
  // means 8.
  if (h.len >= 126) {
    std::uint8_t e[8];
    const std::size_t n = h.len == 126 ? 2 : 8;
    if (asio::read(s, asio::buffer(e, n), ec) != n) return h;
    h.len = 0;
    // The length is in network byte order. For 100000 the eight bytes end in 01 86 a0, and the
    // loop builds 1, then 0x186, then 0x186a0, which is 100000.
    for (std::size_t i = 0; i < n; ++i) h.len = h.len << 8 | e[i];
  }
  if (h.masked && asio::read(s, asio::buffer(h.key), ec) != 4) return h;
  h.opcode = b[0] & 0x0f;
  return h;
}

// Needs a header that was read successfully, with the socket standing at the first payload byte. A
// short read returns a fixed text, so the caller's comparison fails instead of the test blocking
// or crashing.
std::string ReadPayload(Socket& s, const FrameHead& h) {
  std::string p(h.len, '\0');
  boost::system::error_code ec;
  if (asio::read(s, asio::buffer(p), ec) != p.size()) return "short payload";
  if (h.masked) {
    // The 4-byte key repeats from the start of the payload: byte 5 is XORed with key[1]. XOR is
    // its own inverse, so the same step that masks also unmasks.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ h.key[i % 4]);
  }
  return p;
}

// Bytes that differ from one offset to the next, so a slip shows.
std::string Pattern(std::size_t n) {
  std::string p(n, '\0');
  // The values run 0, 7, 14 and so on, and repeat after 251 bytes. As 251 is prime, a slip by a
  // power of two still shows: 4096 leaves 80 modulo 251, so each byte would be off by 58 modulo
  // 251.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 7 % 251);
  return p;
}

asio::ip::tcp::endpoint Endpoint(const std::string& address) {
  auto hp = SplitHostPort(address);
  return {asio::ip::make_address(hp->host), static_cast<unsigned short>(std::stoi(hp->port))};
}

// A client's opening handshake without a WebSocket layer; the response head
// is read byte by byte, so no frame byte is taken with it.
std::string RawUpgrade(Socket& s) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  std::string response;
  // Stops at the blank line that ends the head, on an error or at 4096 bytes. Whatever was read is
  // returned, so a failure shows up as a response without the expected status line.
  while (!ec && !response.ends_with("\r\n\r\n") && response.size() < 4096) {
    char c;
    if (asio::read(s, asio::buffer(&c, 1), ec) == 1) response.push_back(c);
  }
  return response;
}

// Dials and fails the test if that does not work. For dials that are expected to fail, the tests
// call Dial themselves and look at the error.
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
    // 3000 is 0x0bb8, so both low bytes of the length prefix are non-zero and a wrong byte order
    // would be noticed.
    const std::string payload(3000, 'x');
    CO_ASSERT_OK(co_await SendDataWithLength(*conn, asio::buffer(payload)));
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("tail"))));
    CO_ASSERT_OK(conn->Close());
  });
  // The session ends when Drain does, so after this wait the list of messages and the way the
  // connection ended are complete.
  ASSERT_TRUE(server.WaitSessions(1));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.request.method(), http::verb::get);
  EXPECT_EQ(seen.request.target(), "/api/v1/rpc/message");
  EXPECT_EQ(seen.request[http::field::host], server.address());
  std::set<std::string> fields;
  for (const auto& f : seen.request) fields.insert(std::string(f.name_string()));
  // Comparing the whole set also proves what is absent: no Origin, no User-Agent and no
  // Sec-WebSocket-Extensions, so no compression is offered.
  EXPECT_EQ(fields, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                           "Sec-WebSocket-Version"}));
  // SendDataWithLength makes two writes, prefix and payload, and each becomes a message of its
  // own; "tail" is the third.
  ASSERT_EQ(seen.messages.size(), 3u);
  // The prefix is big-endian: 0x0b * 256 + 0xb8 = 2816 + 184 = 3000. The explicit size 4 is needed
  // because the literal starts with zero bytes, where a plain C string would end.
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
                         // Four prefix bytes and five payload bytes travel in one message, so
                         // reading the prefix must leave "hello" available for the next read.
                         Send(ws, std::string("\0\0\0\x05hello", 9));
                         Send(ws, "");                  // not the end of the stream
                         Send(ws, "text frame", false);  // text reads like binary
                         Drain(ws, seen);
                       }));
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address());
    // Smaller than the first message on purpose: 40000 bytes come out as 32768 and then 40000 -
    // 32768 = 7232.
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
    // An empty message is a successful read of 0 bytes. Code that takes 0 for the end of the
    // stream would stop too early; the end is reported as an error.
    EXPECT_EQ(*empty, 0u);
    auto text = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_OK(text);
    EXPECT_EQ(std::string(buf.data(), *text), "text frame");
    (void)conn->Close();
  });
}

TEST(WSConnection, ClientWritesLeaveAsOneMaskedFrameEach) {
  Seen seen;
  std::vector<FrameHead> heads;
  std::vector<std::string> payloads;
  TcpTestServer server("127.0.0.1", WSServer(seen, [&](ServerWS& ws, Seen& seen) {
                         for (int i = 0; i < 2; ++i) {
                           // Reads below Beast to see the raw header. This works because the
                           // script has called no ws.read, which could have pulled frame bytes
                           // into Beast's own buffer.
                           FrameHead h = ReadFrameHead(ws.next_layer());
                           std::string p = h.opcode < 0 ? "" : ReadPayload(ws.next_layer(), h);
                           // This lock also covers heads and payloads, which live in the test body
                           // and are read there under the same mutex.
                           std::lock_guard lk(seen.mu);
                           heads.push_back(h);
                           payloads.push_back(std::move(p));
                         }
                       }));
  // Several times the write buffer, below the message limit.
  const std::string big = Pattern(100000);
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address());
    auto n = co_await conn->Write(asio::buffer(big));
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, big.size());
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("tail"))));
    // Keeps the connection open until the server has taken both frames off the socket, so closing
    // cannot cut the second one short.
    CO_ASSERT_TRUE(server.WaitSessions(1));
    (void)conn->Close();
  });
  std::lock_guard lk(seen.mu);
  ASSERT_EQ(heads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(heads[i].fin);
    EXPECT_EQ(heads[i].opcode, 2);  // binary
    EXPECT_TRUE(heads[i].masked);
  }
  // One header announcing all 100000 bytes, with fin set, rules out fragmentation; a split write
  // would show a smaller length here.
  EXPECT_EQ(heads[0].len, big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 100000-byte strings.
  EXPECT_TRUE(payloads[0] == big);
  EXPECT_EQ(payloads[1], "tail");
}

// A message whose frame ends early: the part already read is not handed
// out as data, the read fails as the end of the TCP connection does.
TEST(WSConnection, AMessageCutShortIsNotHandedOut) {
  Seen seen;
  TcpTestServer server("127.0.0.1", WSServer(seen, [](ServerWS& ws, Seen&) {
                         // 0x82 is the final-frame bit plus opcode 2, binary. 126 announces a
                         // 16-bit length, here 156 and 64, as 156 * 256 + 64 = 40000. The mask bit
                         // stays clear because server frames are not masked.
                         const std::uint8_t head[] = {0x82, 126, 40000 >> 8, 40000 & 0xff};
                         boost::system::error_code ec;
                         asio::write(ws.next_layer(), asio::buffer(head), ec);
                         // Half of the announced length. It would fit the reader's 32768-byte
                         // buffer, so a connection that passed on partial messages would return
                         // data here.
                         asio::write(ws.next_layer(), asio::buffer(std::string(20000, 'c')), ec);
                         ws.next_layer().shutdown(Socket::shutdown_both, ec);
                       }));
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(server.address());
    std::vector<char> buf(32768);
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    // The failure is permanent: another read repeats the same error instead of returning the 20000
    // bytes late.
    auto again = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), r.error().message());
    (void)conn->Close();
  });
}

TEST(WSConnection, MessageSizeLimit) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The limit is inclusive: a message of exactly kMaxMessageSize passes and one byte more fails.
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
      // The buffer is as large as the message, so at the limit a single Read has to return all of
      // it.
      auto r = co_await conn->Read(asio::buffer(buf));
      if (c.ok) {
        CO_ASSERT_OK(r);
        EXPECT_EQ(*r, c.size);
      } else {
        CO_ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "websocket: read limit exceeded");
        // The stream cannot be resumed in the middle of an oversized message, so the error has to
        // persist.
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
  // Codes 1000 and 1011 come back wrapped in a prefixed error, while 1001 and a dropped connection
  // come back bare. 1006 is not sent on the wire; it stands for an end without a close frame.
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
                           // Sends the close frame and then waits for the client's reply, which
                           // the client's layer produces while its Read is pending.
                           ws.close(websocket::close_reason(
                                        static_cast<websocket::close_code>(c.code), "bye"),
                                    ec);
                           Drain(ws, seen);
                         }));
    RunCoro([&]() -> asio::awaitable<void> {
      auto conn = co_await MustDial(server.address());
      char buf[64];
      // Data sent ahead of the close is still delivered; the close is reported by the next read.
      auto first = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_OK(first);
      auto r = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      // The wrapped errors carry the underlying error as their cause, the bare ones have none.
      // Callers that inspect cause() depend on this difference.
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
    // Waiting on a timer, not sleeping, leaves the executor free to run the pending Read that
    // answers the ping.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Gives up after 500 rounds of 10 ms, about 5 s, and normally leaves much earlier. The lock is
    // taken after the wait and released at the end of each round, so it is not held across a
    // suspension.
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
  // Heartbeat pings carry no payload. As the latest ping is the one stored, this holds for the
  // last one seen.
  EXPECT_EQ(seen.ping_data, "");
}

TEST(WSConnection, ReadDeadlineArmedAtDialAndMovedByPongs) {
  WSOptions o = Quick();
  o.pong_wait = 300ms;
  struct Case {
    std::string name;
    int pongs;  // unsolicited pongs, 100 ms apart, before the server falls silent
  };
  // With no pongs the read should fail about 300 ms after the dial. With six, the last leaves at
  // about 500 ms and the deadline moves to about 800 ms. The test asks for 250 and 750 ms, since
  // the deadline may be armed shortly before the clock is started.
  for (const Case& c : {Case{"silent server", 0}, Case{"pongs then silence", 6}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::atomic<bool> done{false};
    TcpTestServer server("127.0.0.1", WSServer(seen, [&](ServerWS& ws, Seen& seen) {
                           for (int i = 0; i < c.pongs; ++i) {
                             ws.pong("");
                             std::this_thread::sleep_for(100ms);
                           }
                           // Keeps the connection open and silent until the client has its result.
                           // Returning earlier could end the connection, and the read would fail
                           // with that instead of the timeout. The loop is capped at about 5 s.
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
      // Lets the server's waiting loop finish; without it the session would stay for the full 5 s.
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
    // The server sends nothing, so only the 50 ms deadline can end this read; the default one set
    // at dial would not expire so soon.
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsTimeout());
    // A write deadline already passed fails the next write.
    CO_ASSERT_OK(conn->SetWriteDeadline(Clock::now() - 1ms));
    auto w = co_await conn->Write(asio::buffer(std::string_view("x")));
    CO_ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "WebSocket写入失败: i/o timeout");
    CO_ASSERT_OK(conn->Close());
    // Close is not idempotent in its result: the first call succeeds and the second reports that
    // the connection is already closed.
    auto second = conn->Close();
    CO_ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "use of closed network connection");
    auto after = co_await conn->Write(asio::buffer(std::string_view("x")));
    CO_ASSERT_FALSE(after.ok());
    // Only the prefix is checked. The write deadline set above has still passed and the connection
    // is closed as well, so the rest of the text could name either.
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
         // Answers only after the whole request head has arrived, so the client gets the 404 in
         // reply to a complete request.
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
    // An empty std::function converts to false, which selects the branch without a listener.
    if (c.session) {
      server = std::make_unique<TcpTestServer>("127.0.0.1", c.session);
      address = server->address();
    } else {
      // Borrows a port that the system just handed out and releases it at the end of this block,
      // so the dial finds nobody listening and is refused.
      TcpTestServer probe("127.0.0.1", [](Socket&) {}, 0);
      address = probe.address();  // closed again when `probe` ends
    }
    WSOptions o = Quick();
    // Far below the 5 s of the dial context, so the silent case proves that the handshake timeout
    // ends the dial on its own.
    o.handshake_timeout = 300ms;
    auto r = RunCoro([&] { return WSTransport("/", o).Dial(In(5s), address); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    // The prefixed message wraps the original error, and callers can still reach that error in all
    // three cases.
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
    // OpenSSL returns null when the client sent no server name; the record then stays empty and
    // the test's comparison fails.
    if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lk(mu);
      sni = name;
    }
    // Layered over a reference, so the TLS stream stays owned by this function and must outlive
    // the WebSocket stream, as the declaration order ensures.
    websocket::stream<ssl::stream<Socket&>&> ws(tls);
    // Unlike WSServer, this reads the upgrade request itself, because the wss tests do not look at
    // its headers.
    ws.accept(ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      // Echoes in the type received, so a binary message returns as binary.
      ws.binary(ws.got_binary());
      ws.write(b.data(), ec);
      if (ec) return;
    }
  };
}

// The CA certificate as a file for WSOptions::extra_ca_file, removed again
// when the test ends.
struct CAFile {
  // The process id and the test's name go into the file name, so test processes running in
  // parallel do not overwrite or delete each other's file.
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
  // A TLS record holds at most 16384 bytes of plaintext, so 300000 bytes need at least 19 records
  // each way and the read path has to join them.
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string address = fmt::format("wss://localhost:{}", server.port());
  RunCoro([&]() -> asio::awaitable<void> {
    auto conn = co_await MustDial(address, "/tunnel", o);
    // A length prefix and its payload, as the tunnel writes a frame.
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(data.data(), 4)));
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(data.data() + 4, data.size() - 4)));
    std::string got(data.size(), '\0');
    // The echo arrives as two messages of 4 and 299996 bytes. ReadFull fills one buffer across
    // that boundary, which shows that the connection behaves as a plain byte stream.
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
  // Each certificate is wrong in one respect. The first has the right names but an issuer outside
  // extra_ca_file; the second has the accepted issuer but not the name localhost. The issuer check
  // and the name check are thus proved separately.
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
    // The server's session returns as well: its handshake or accept fails once the client has
    // given up.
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
    // Reads the bare socket below TLS: the encrypted upgrade request is swallowed and not
    // answered, so the client keeps waiting.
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
  // Port 0 lets the system choose a free port; Addr() later gives the real one to dial.
  auto listener = WSListener::Listen(io.get_executor(), "127.0.0.1:0", lo);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // Written by the listener's thread and read by the test body, so this counter and the flag below
  // are atomic.
  std::atomic<int> refused{0};
  std::atomic<bool> server_saw_end{false};
  asio::co_spawn(
      io,
      (*listener)->Serve(
          [&server_saw_end](std::unique_ptr<WSServerConnection> conn) -> asio::awaitable<void> {
            std::vector<char> buf(1 << 20);
            // Waits for the client's 4-byte "ping" before sending, so the large write starts only
            // once the client is known to be able to write.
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
  // Declared after the listener and the atomics, so at the end of the test the loop thread is
  // joined before the objects it uses are destroyed.
  RunningLoop server(io);
  const std::string address = (*listener)->Addr();

  RunCoro([&]() -> asio::awaitable<void> {
    // The wrong path fails on both sides: the dial returns an error here and the listener calls
    // its refusal callback.
    auto bad = co_await WSTransport("/other", Quick()).Dial(In(5s), address);
    CO_ASSERT_FALSE(bad.ok());
    auto conn = co_await MustDial(address, "/api/v1/rpc/message");
    CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("ping"))));
    // The server's single write reaches the client as two messages, kMaxMessageSize and 100 bytes,
    // and ReadFull joins them again.
    std::vector<char> got(kMaxMessageSize + 100);
    CO_ASSERT_OK(co_await ReadFull(*conn, asio::buffer(got)));
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(kMaxMessageSize + 100, 'b'));
    char buf[8];
    auto end = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(end.ok());
    // After CloseWrite the client sees a clean end of stream, which IsEof() tells apart from a
    // failure.
    EXPECT_TRUE(end.error().IsEof()) << end.error().message();
    (void)conn->Close();
  });
  // The server's handler may record the end a little after the client coroutine has finished, so
  // this polls for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && (refused.load() == 0 || !server_saw_end); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Exactly one: the later dial with the right path must not count as refused.
  EXPECT_EQ(refused.load(), 1);
  EXPECT_TRUE(server_saw_end);
  (*listener)->Close();
}

// Frames as a client without a WebSocket layer sees them: every server
// write is one unfragmented frame, a write above the client's message limit
// two messages.
TEST(WSListener, ServerWritesLeaveAsOneFrameEach) {
  asio::io_context io;
  auto listener = WSListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const std::string big = Pattern(kMaxMessageSize + 100);
  asio::co_spawn(io,
                 (*listener)->Serve([&big](std::unique_ptr<WSServerConnection> conn)
                                        -> asio::awaitable<void> {
                   (void)co_await conn->Write(asio::buffer(big));
                   (void)co_await conn->Write(asio::buffer(std::string_view("tail")));
                   char buf[8];
                   (void)co_await conn->Read(asio::buffer(buf));  // until the client goes
                 }),
                 asio::detached);
  RunningLoop server(io);

  // Nobody runs this context; the client socket uses blocking calls, which need no running loop.
  asio::io_context cio;
  Socket s(cio);
  boost::system::error_code ec;
  s.connect(Endpoint((*listener)->Addr()), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string response = RawUpgrade(s);
  ASSERT_TRUE(response.starts_with("HTTP/1.1 101")) << response;

  struct Want {
    std::size_t offset, len;
  };
  // The write is kMaxMessageSize + 100 bytes long, so it is cut at the limit: a full message from
  // offset 0, then the last 100 bytes.
  const Want wants[] = {{0, kMaxMessageSize}, {kMaxMessageSize, 100}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.offset);
    FrameHead h = ReadFrameHead(s);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, 2);
    // In WebSocket only the client masks its frames; a masked one from the server would be a
    // protocol error.
    EXPECT_FALSE(h.masked);
    ASSERT_EQ(h.len, w.len);
    EXPECT_TRUE(ReadPayload(s, h) == big.substr(w.offset, w.len));
  }
  FrameHead tail = ReadFrameHead(s);
  EXPECT_TRUE(tail.fin);
  ASSERT_EQ(tail.len, 4u);
  EXPECT_EQ(ReadPayload(s, tail), "tail");
  // Ends the handler's pending Read, and with it the coroutine that holds the server's side of the
  // connection.
  s.close(ec);
  (*listener)->Close();
}

TEST(WSListener, DealsConnectionsToTheWorkersInTurn) {
  // The workers outlive the listener's context: its pending accept holds a
  // socket made on a worker.
  asio::io_context w0, w1;
  asio::io_context io;
  // The workers have nothing to do at first. Without a guard their run() would return at once, and
  // connections dealt to them later would not be served.
  auto g0 = asio::make_work_guard(w0);
  auto g1 = asio::make_work_guard(w1);
  auto listener = WSListener::Listen(io.get_executor(), "127.0.0.1:0", {},
                                     {w0.get_executor(), w1.get_executor()});
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  std::mutex mu;
  std::vector<int> ran_on;
  const asio::any_io_executor e0 = w0.get_executor();
  asio::co_spawn(io,
                 (*listener)->Serve([&](std::unique_ptr<WSServerConnection> conn)
                                        -> asio::awaitable<void> {
                   // This is the executor the handler itself runs on, so comparing it with e0
                   // shows which worker got the connection.
                   const auto ex = co_await asio::this_coro::executor;
                   {
                     std::lock_guard lk(mu);
                     ran_on.push_back(ex == e0 ? 0 : 1);
                   }
                   char buf[8];
                   auto n = co_await conn->Read(asio::buffer(buf));
                   if (n) (void)co_await conn->Write(asio::buffer(buf, *n));
                 }),
                 asio::detached);
  // Destroyed in reverse order, each one stopping its context and joining its thread, before mu
  // and ran_on go away.
  RunningLoop loop(io), worker0(w0), worker1(w1);

  RunCoro([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      auto conn = co_await MustDial((*listener)->Addr());
      CO_ASSERT_OK(co_await conn->Write(asio::buffer(std::string_view("hi"))));
      char buf[8];
      // Waiting for the echo fixes the order of ran_on: the handler records its worker before it
      // reads, so the entry exists before the next dial starts.
      auto n = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_OK(n);
      EXPECT_EQ(std::string(buf, *n), "hi");
      (void)conn->Close();
    }
  });
  (*listener)->Close();
  std::lock_guard lk(mu);
  // Four connections over two workers alternate, starting with the first in the list.
  EXPECT_EQ(ran_on, (std::vector<int>{0, 1, 0, 1}));
}

// Out of descriptors, the accept fails while the connection stays queued:
// the listener waits between attempts instead of spinning, and serves the
// connection once descriptors are free again.
TEST(WSListener, RunningOutOfDescriptorsNeitherSpinsNorStopsTheListener) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's first check of a type can need a descriptor of its own.
  GTEST_SKIP() << "runs without descriptors; not under the address and UB sanitizers";
#endif
  asio::io_context io;
  auto listener = WSListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  asio::co_spawn(io,
                 (*listener)->Serve([](std::unique_ptr<WSServerConnection> conn)
                                        -> asio::awaitable<void> {
                   char buf[8];
                   (void)co_await conn->Read(asio::buffer(buf));
                 }),
                 asio::detached);
  RunningLoop server(io);
  clockid_t server_cpu;
  // This clock counts only the CPU time of the listener's thread, so the work of the test thread
  // does not blur the measurement.
  ASSERT_EQ(pthread_getcpuclockid(server.thread().native_handle(), &server_cpu), 0);
  auto cpu_used = [&server_cpu] {
    timespec ts{};
    clock_gettime(server_cpu, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };

  asio::io_context cio;
  // The server is up and serving before descriptors run out; this
  // connection stays open, so no descriptor is freed in the meantime.
  Socket first(cio);
  boost::system::error_code ec;
  first.connect(Endpoint((*listener)->Addr()), ec);
  // A completed upgrade proves that the listener is serving. Its handler then waits in Read and
  // keeps this connection's descriptor in use.
  ASSERT_TRUE(RawUpgrade(first).starts_with("HTTP/1.1 101"));
  Socket s(cio);
  // Opened ahead of the limit, because connect() on an open socket needs no further descriptor.
  s.open(asio::ip::tcp::v4());
  // No new descriptor from here on: the lowest free one is the limit.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // POSIX open() returns the lowest free number, so this finds the first gap in the descriptor
  // table.
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  // The limit is one above the highest number allowed. If 0 to 11 are in use, the probe returned
  // 12, and a limit of 12 leaves no number free. Only the soft limit is lowered, so the process
  // may raise it again.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The kernel completes this connection in the listen queue without the listener accepting it, so
  // connect() succeeds while accept() fails.
  s.connect(Endpoint((*listener)->Addr()), ec);
  const auto cpu_before = cpu_used();
  std::this_thread::sleep_for(300ms);
  const auto cpu_during = cpu_used() - cpu_before;
  // Restored before ec is checked: a failed assertion leaves the test at once, and later tests
  // would then run without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(ec) << ec.message();
  // A spinning accept loop would have used most of the 300 ms.
  EXPECT_LT(cpu_during, 100ms);
  // The connection that waited in the queue is now accepted and upgraded, which shows that the
  // failed accepts did not end the accept loop.
  EXPECT_TRUE(RawUpgrade(s).starts_with("HTTP/1.1 101"));
  s.close(ec);
  first.close(ec);
  (*listener)->Close();
}

}  // namespace
}  // namespace torva::transport::ws
