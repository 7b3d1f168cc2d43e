// Kernel-side relaying between two SocketConns over loopback pairs.
#include "transport/splice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <random>

#include "testing/tcp_harness.hpp"
#include "transport/socket_conn.hpp"

namespace torva::transport {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using torva::testing::RunCoro;
// Hands the error code back as a value. A socket operation that fails inside a `&&` group then
// does not throw, which would cancel the other branches.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// peer_in -> in ==splice==> out -> peer_out
struct Path {
  tcp::socket peer_in;
  std::unique_ptr<SocketConn> in;
  std::unique_ptr<SocketConn> out;
  tcp::socket peer_out;
};

asio::awaitable<Path> MakePath() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testing::TcpSocketPair(ex);
  auto [c, d] = testing::TcpSocketPair(ex);
  co_return Path{std::move(a), std::make_unique<SocketConn>(std::move(b)),
                 std::make_unique<SocketConn>(std::move(c)), std::move(d)};
}

// Splices until the end of the stream or an error; the total on success.
asio::awaitable<Result<std::size_t>> Pump(SocketConn& in, SocketConn& out) {
  std::size_t total = 0;
  for (;;) {
    // Splicing from the source does not block, so the wait has to come first on each round. When
    // SpliceOnce returns 0 because nothing was there after all, the loop simply comes back here
    // instead of spinning.
    if (auto r = co_await in.WaitReadable(); !r) co_return r.error();
    auto n = co_await SpliceOnce(in, out, kSpliceChunk);
    if (!n) {
      // The end of the stream arrives as an error but is the normal way out, so it becomes the
      // total; other errors are passed on and the count is dropped.
      if (n.error().IsEof()) co_return total;
      co_return n.error();
    }
    total += *n;
  }
}

std::string RandomText(std::size_t n) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
  // the low eight bits, so zero bytes occur as well.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Splice, MovesEveryByteInOrderUpToTheEnd) {
  if (!SpliceAvailable()) GTEST_SKIP() << "no splice on this system";
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePath();
    // 8 MiB is 32 chunks of 256 KiB, and the 3 extra bytes force at least one more, short
    // transfer.
    const std::string data = RandomText(8 * 1024 * 1024 + 3);
    std::string got(data.size(), '\0');
    auto send = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(p.peer_in, asio::buffer(data), use_tuple);
      // Ends the stream once all is sent. Without it Pump would wait for more data for ever and
      // the `&&` below would not finish.
      p.peer_in.shutdown(tcp::socket::shutdown_send);
    };
    auto receive = [&]() -> asio::awaitable<std::size_t> {
      // Stops as soon as `got` is full, without needing the end of the stream; p.out is still open
      // at this point.
      auto [ec, n] = co_await asio::async_read(p.peer_out, asio::buffer(got), use_tuple);
      co_return n;
    };
    auto [moved, received] = co_await (Pump(*p.in, *p.out) && send() && receive());
    CO_ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, data.size());
    EXPECT_EQ(received, data.size());
    EXPECT_TRUE(got == data);
  });
}

TEST(Splice, FailsWhenTheReceiverHasGone) {
  if (!SpliceAvailable()) GTEST_SKIP() << "no splice on this system";
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePath();
    p.peer_out.close();  // writes towards it fail once the RST is back
    const std::string data = RandomText(4 * 1024 * 1024);
    auto send = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(p.peer_in, asio::buffer(data), use_tuple);
    };
    auto pump = [&]() -> asio::awaitable<Result<std::size_t>> {
      auto r = co_await Pump(*p.in, *p.out);
      // After the pump has failed nobody reads from p.in, and a sender with megabytes left would
      // block for good. Closing its socket makes the pending write fail, so both branches can end.
      p.peer_in.close();  // the sender stops too
      co_return r;
    };
    auto r = co_await (pump() && send());
    EXPECT_FALSE(r.ok());
  });
}

TEST(Splice, AClosedConnectionIsNeverWrittenThrough) {
  if (!SpliceAvailable()) GTEST_SKIP() << "no splice on this system";
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePath();
    co_await asio::async_write(p.peer_in, asio::buffer(std::string_view("hello")), use_tuple);
    (void)p.out->Close();
    EXPECT_EQ(p.out->StreamHandle(), -1);
    CO_ASSERT_TRUE((co_await p.in->WaitReadable()).ok());
    // The source is read before the destination's handle is asked for, so "hello" is already in
    // the pipe when the transfer fails. Those bytes are lost to the relay, and the pipe is closed
    // instead of going back to the pool.
    auto n = co_await SpliceOnce(*p.in, *p.out, kSpliceChunk);
    EXPECT_FALSE(n.ok());
  });
}

}  // namespace
}  // namespace torva::transport
