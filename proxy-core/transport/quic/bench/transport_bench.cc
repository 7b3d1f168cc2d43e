// Bulk throughput of one stream on loopback, tcp vs ws vs quic: the client
// transport writes 64 MiB in 32 KiB writes (the relay's size) to a server
// of the same transport, which answers one byte when it has them all.
// Built by hand or by a bench target; never part of the test suite.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "transport/frame.hpp"
#include "transport/quic/quic.hpp"
#include "transport/socket_conn.hpp"
#include "transport/tcp/tcp.hpp"
#include "transport/ws/ws.hpp"

namespace {

namespace asio = boost::asio;
using namespace torva;
using namespace torva::transport;
using namespace std::chrono_literals;

// One transfer is 67,108,864 bytes, which at 32,768 bytes a write is exactly 2048 writes. Keep
// kTotal a multiple of kChunk: Bulk sends whole chunks, so a remainder would be sent but not
// counted in the reported rate.
constexpr std::size_t kTotal = 64 << 20;
constexpr std::size_t kChunk = 32 << 10;

// Reads kTotal bytes, then answers one byte.
asio::awaitable<void> Sink(Connection& conn) {
  std::vector<char> buf(65536);
  std::size_t got = 0;
  while (got < kTotal) {
    auto n = co_await conn.Read(asio::buffer(buf));
    // A failed read ends the sink without writing the answer byte, so the client never counts that
    // transfer as complete.
    if (!n) co_return;
    got += *n;
  }
  (void)co_await conn.Write(asio::buffer("k", 1));
  char c;
  (void)co_await conn.Read(asio::buffer(&c, 1));  // until the client ends
}

// Runs the server's io_context on its own thread, apart from the client's. Spawn the accept work
// and set close before calling Run, because io.run() returns at once when it has nothing to do.
struct ServerThread {
  asio::io_context io;
  std::thread t;
  std::string address;
  std::function<void()> close;
  void Run() { t = std::thread([this] { io.run(); }); }
  // Called before the listener the close function refers to goes away.
  void Stop() {
    // Makes a second Stop, such as the destructor's, do nothing, and covers a server whose Run was
    // never called.
    if (!t.joinable()) return;
    // Posted so that the listener is closed on the thread that runs its coroutines. The pause then
    // gives that handler time to run before io.stop() abandons whatever is left.
    if (close) asio::post(io, close);
    std::this_thread::sleep_for(50ms);
    io.stop();
    t.join();
  }
  ~ServerThread() { Stop(); }
};

// Each iteration dials a fresh connection on a new io_context, so connection setup is part of the
// measured time. The lambda may capture locals by reference because io.run() returns only once the
// coroutine has ended.
void Bulk(benchmark::State& state, Transport& transport, const std::string& address) {
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await transport.Dial(DialContext{Clock::now() + 10s}, address);
          if (!c) co_return;
          for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
            if (!co_await (*c)->Write(asio::buffer(chunk))) co_return;
          }
          char k;
          // Waiting for the answer makes the timing cover delivery; without it the clock could
          // stop while bytes still sat in send buffers.
          ok = static_cast<bool>(co_await (*c)->Read(asio::buffer(&k, 1)));
          (void)(*c)->Close();
        },
        asio::detached);
    io.run();
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_TCP(benchmark::State& state) {
  ServerThread s;
  asio::ip::tcp::acceptor acc(s.io, {asio::ip::make_address("127.0.0.1"), 0});
  s.address = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          // Closing the acceptor makes the pending accept fail, and that ends this loop.
          if (ec) co_return;
          asio::co_spawn(
              acc.get_executor(),
              [](asio::ip::tcp::socket so) -> asio::awaitable<void> {
                // The socket comes in as a parameter and so lives in the coroutine frame; a
                // capture would die with the temporary lambda.
                SocketConn conn(std::move(so));
                co_await Sink(conn);
              }(std::move(sock)),
              asio::detached);
        }
      },
      asio::detached);
  s.close = [&] {
    boost::system::error_code ec;
    acc.close(ec);
  };
  s.Run();
  tcp::TCPTransport t;
  Bulk(state, t, s.address);
  s.Stop();
}

void BM_WS(benchmark::State& state) {
  ServerThread s;
  auto l = ws::WSListener::Listen(s.io.get_executor(), "127.0.0.1:0", {});
  s.address = (*l)->Addr();
  asio::co_spawn(s.io,
                 (*l)->Serve([](std::unique_ptr<ws::WSServerConnection> c) -> asio::awaitable<void> {
                   co_await Sink(*c);
                 }),
                 asio::detached);
  s.close = [&] { (*l)->Close(); };
  s.Run();
  ws::WSTransport t("/");
  Bulk(state, t, s.address);
  s.Stop();
}

void BM_QUIC(benchmark::State& state) {
  ServerThread s;
  quic::QUICListenerOptions o;
  o.cert_file = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/server.crt";
  o.key_file = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/server.key";
  auto l = quic::QUICListener::Listen(s.io.get_executor(), "127.0.0.1:0", o);
  if (!l) {
    // Run has not been called yet, so the destructor of s has no thread to stop on this return.
    state.SkipWithError(l.error().message().c_str());
    return;
  }
  s.address = (*l)->Addr();
  asio::co_spawn(s.io,
                 (*l)->Serve([](std::unique_ptr<quic::QUICServerConnection> c) -> asio::awaitable<void> {
                   co_await Sink(*c);
                 }),
                 asio::detached);
  s.close = [&] { (*l)->Close(); };
  s.Run();
  quic::QUICTransport t;
  Bulk(state, t, s.address);
  s.Stop();
}

// Real time is used because the server works on another thread, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_TCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QUIC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
