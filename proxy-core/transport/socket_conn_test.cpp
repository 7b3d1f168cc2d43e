// The deadline mechanism of SocketConn, over loopback socket pairs.
#include "transport/socket_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "testing/tcp_harness.hpp"

namespace torva::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using torva::testing::RunCoro;

// A cancelled wait comes back as an error value that is dropped here, so Sleep then returns early
// and normally instead of throwing into the test that awaits it.
asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A SocketConn on one end of a fresh pair; the other end stays raw.
struct Pair {
  std::unique_ptr<SocketConn> conn;
  tcp::socket peer;
};

// The client end is wrapped in the SocketConn and the server end stays a plain socket, so a test
// can feed, drain or close the far side without going through the code under test.
asio::awaitable<Pair> MakePair() {
  auto [client, server] = testing::TcpSocketPair(co_await asio::this_coro::executor);
  co_return Pair{std::make_unique<SocketConn>(std::move(client)), std::move(server)};
}

// `data` is taken by value so that the coroutine frame owns the bytes until async_write is done
// with them, while `peer` is only referenced and must outlive the call. A failed write is not
// reported; it shows up as a missing byte on the reading side.
asio::awaitable<void> PeerWrite(tcp::socket& peer, Clock::duration after, std::string data) {
  co_await Sleep(after);
  co_await asio::async_write(peer, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

Clock::duration Since(TimePoint t) { return Clock::now() - t; }

TEST(SocketConn, AddressesAndEcho) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    // The two ends mirror each other: the remote address of the SocketConn is the local address of
    // the peer, and the other way round.
    EXPECT_EQ(p.conn->RemoteAddr(), "127.0.0.1:" + std::to_string(p.peer.local_endpoint().port()));
    EXPECT_EQ(p.conn->LocalAddr(), "127.0.0.1:" + std::to_string(p.peer.remote_endpoint().port()));
    auto w = co_await p.conn->Write(asio::buffer(std::string_view("ping")));
    CO_ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 4u);
    std::string got(4, '\0');
    // async_read goes on until the buffer is full, so `got` is sized to four bytes beforehand and
    // the check holds even if they arrive in pieces.
    co_await asio::async_read(p.peer, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(got, "ping");
    co_await PeerWrite(p.peer, 0ms, "pong");
    char buf[16];
    // The buffer is larger than the message on purpose: Read returns with the four bytes that are
    // there and does not wait to fill all sixteen.
    auto r = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf, *r), "pong");
  });
}

TEST(SocketConn, EndOfStream) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    // The peer has no unread data, so closing it ends the stream in the ordinary way. Read has to
    // report that as an error with IsEof() set, not as a success of zero bytes.
    p.peer.close();
    char buf[4];
    auto r = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsEof());
  });
}

TEST(SocketConn, ReadBlockedAtDeadlineTimesOut) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    // Taken before the deadline is computed, so 150 ms is an exact lower bound for the timeout.
    // The 3 s upper bound is loose and only catches a Read that hangs far beyond its deadline.
    const auto start = Clock::now();
    CO_ASSERT_TRUE(p.conn->SetReadDeadline(start + 150ms).ok());
    char buf[4];
    auto r = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_EQ(r.error().message(), "i/o timeout");
    EXPECT_GE(Since(start), 150ms);
    EXPECT_LT(Since(start), 3s);
    // The connection stays usable once the deadline is lifted.
    CO_ASSERT_TRUE(p.conn->SetReadDeadline(TimePoint{}).ok());
    // The earlier deadline has passed by now; had the zero instant not replaced it, the next Read
    // would fail at once whether or not this byte had arrived.
    co_await PeerWrite(p.peer, 0ms, "x");
    auto again = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 1u);
  });
}

TEST(SocketConn, PassedDeadlineFailsAtOnceEvenWithDataWaiting) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    co_await PeerWrite(p.peer, 0ms, "data");
    // Gives the bytes time to reach the receiving socket. A Read that tried the socket before
    // looking at the deadline would then succeed, and the test would notice.
    co_await Sleep(20ms);
    // SetDeadline covers both directions, so this one call has to stop the Read and the Write
    // below.
    CO_ASSERT_TRUE(p.conn->SetDeadline(Clock::now() - 1ms).ok());
    char buf[8];
    const auto start = Clock::now();
    auto r = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsTimeout());
    auto w = co_await p.conn->Write(asio::buffer(std::string_view("x")));
    CO_ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().IsTimeout());
    EXPECT_LT(Since(start), 100ms);
    // Nothing was consumed.
    CO_ASSERT_TRUE(p.conn->SetDeadline(TimePoint{}).ok());
    auto again = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(again.ok());
    EXPECT_EQ(std::string(buf, *again), "data");
  });
}

// A deadline moved while a Read is pending applies to that Read.
struct MoveCase {
  std::string name;
  Clock::duration first;                 // the deadline when the Read starts (from now)
  std::optional<Clock::duration> moved;  // after 50 ms: new deadline from then; nullopt: none
  Clock::duration peer_writes;           // when the peer sends a byte
  bool want_timeout;
};

TEST(SocketConn, DeadlineMovedWhilePending) {
  // Times count from the start of the Read, and the deadline moves at about 50 ms. "shortened"
  // ends at 50 + 50 = 100 ms, long before the byte at 2 s. "moved into the past" is already over
  // when it is set. "extended" runs to 50 + 600 = 650 ms, so the byte at 300 ms wins, although the
  // first deadline of 100 ms would have missed it. "cleared" has no limit left, and the same byte
  // arrives.
  const std::vector<MoveCase> cases = {
      {"shortened", 10s, 50ms, 2s, true},
      {"moved into the past", 10s, -1s, 2s, true},
      {"extended", 100ms, 600ms, 300ms, false},
      {"cleared", 100ms, std::nullopt, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoro([&]() -> asio::awaitable<void> {
      auto p = co_await MakePair();
      const auto start = Clock::now();
      (void)p.conn->SetReadDeadline(start + c.first);
      char buf[4];
      TimePoint done_at{};
      auto reader = [&]() -> asio::awaitable<Result<std::size_t>> {
        auto r = co_await p.conn->Read(asio::buffer(buf));
        // Noted inside the reader because the `&&` below also waits for the peer's write. In the
        // timeout cases that comes at 2 s, so a time taken after the join would break the 1500 ms
        // bound even when the Read had ended promptly.
        done_at = Clock::now();
        co_return r;
      };
      auto mover = [&]() -> asio::awaitable<void> {
        co_await Sleep(50ms);
        (void)p.conn->SetReadDeadline(c.moved ? Clock::now() + *c.moved : TimePoint{});
      };
      // The two void branches add nothing to the result, so `r` is the reader's alone. A timeout
      // is a returned value, not an exception, and so does not make `&&` cancel the other
      // branches.
      auto r = co_await (reader() && mover() && PeerWrite(p.peer, c.peer_writes, "z"));
      if (c.want_timeout) {
        CO_ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().IsTimeout());
        EXPECT_LT(done_at - start, 1500ms);
      } else {
        CO_ASSERT_OK(r);
        EXPECT_EQ(*r, 1u);
      }
    });
  }
}

// A Write that the peer does not drain, so it blocks: 32 MiB.
const std::string& BigPayload() {
  // Built once and kept until the program exits, so buffers made from the returned reference stay
  // valid for as long as a write needs them.
  static const std::string s(32 << 20, 'w');
  return s;
}

// The peer reads everything after `wait`; returns the count through `got`.
std::thread DrainLater(tcp::socket& peer, Clock::duration wait, std::size_t& got) {
  // The thread refers to `peer` and `got` in the caller's frame, so both must outlive it. `got` is
  // written without a lock and may be read only after join().
  return std::thread([&peer, wait, &got] {
    std::this_thread::sleep_for(wait);
    got = testing::ReadToEnd(peer).size();
  });
}

// The read deadline firing cancels the Read alone, never the Write; and the
// other way round. Run on four threads too, for the thread sanitizer.
TEST(SocketConn, ReadDeadlineDoesNotKillConcurrentWrite) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    RunCoro(
        [&]() -> asio::awaitable<void> {
          auto p = co_await MakePair();
          std::size_t got = 0;
          auto drain = DrainLater(p.peer, 600ms, got);
          (void)p.conn->SetReadDeadline(Clock::now() + 150ms);
          char buf[4];
          // The Read gives up at 150 ms while draining starts at 600 ms, so the Write stays
          // blocked for some 450 ms after the read deadline has fired. If the watchdog cancelled
          // the whole socket, the Write would fail in that gap.
          auto [r, w] = co_await (p.conn->Read(asio::buffer(buf)) &&
                                  p.conn->Write(asio::buffer(BigPayload())));
          CO_ASSERT_FALSE(r.ok());
          EXPECT_TRUE(r.error().IsTimeout());
          CO_ASSERT_OK(w);
          EXPECT_EQ(*w, BigPayload().size());
          (void)p.conn->Close();
          // The thread reads up to the end of the stream, which the Close above brings about;
          // joining before it would wait for a thread that is itself still waiting.
          drain.join();
          EXPECT_EQ(got, BigPayload().size());
        },
        threads);
  }
}

TEST(SocketConn, WriteDeadlineDoesNotKillConcurrentRead) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    RunCoro(
        [&]() -> asio::awaitable<void> {
          auto p = co_await MakePair();
          (void)p.conn->SetWriteDeadline(Clock::now() + 150ms);
          char buf[4];
          // The inner `&&` yields the Write's result alone, since PeerWrite returns void, so the
          // outer one gives just the pair bound here. Nobody drains the peer, hence the Write is
          // still blocked at 150 ms. The byte for the Read comes at 500 ms, well after that
          // deadline has fired.
          auto [r, w] = co_await (
              p.conn->Read(asio::buffer(buf)) &&
              (p.conn->Write(asio::buffer(BigPayload())) && PeerWrite(p.peer, 500ms, "r")));
          CO_ASSERT_FALSE(w.ok());
          EXPECT_TRUE(w.error().IsTimeout());
          CO_ASSERT_OK(r);
          EXPECT_EQ(std::string(buf, *r), "r");
        },
        threads);
  }
}

TEST(SocketConn, CloseFailsPendingAndLaterOperations) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    char buf[4];
    auto closer = [&]() -> asio::awaitable<void> {
      // The delay lets the Read block first, so that Close meets a pending operation and not one
      // that has yet to start.
      co_await Sleep(50ms);
      EXPECT_TRUE(p.conn->Close().ok());
    };
    auto r = co_await (p.conn->Read(asio::buffer(buf)) && closer());
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), ErrClosed().message());
    EXPECT_TRUE(p.conn->Close().ok());  // idempotent
    EXPECT_TRUE(p.conn->IsClosed());
    auto r2 = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), ErrClosed().message());
    auto w = co_await p.conn->Write(asio::buffer(std::string_view("x")));
    CO_ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), ErrClosed().message());
    // A setter on a closed connection reports failure too, so a caller can learn of the close
    // without starting an operation.
    EXPECT_FALSE(p.conn->SetDeadline(Clock::now()).ok());
    // The addresses survive the close.
    EXPECT_FALSE(p.conn->RemoteAddr().empty());
    // The peer sees the end.
    std::string rest = testing::ReadToEnd(p.peer);
    EXPECT_TRUE(rest.empty());
  });
}

TEST(SocketConn, CancellingTheAwaitingCoroutineCancelsTheRead) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    char buf[4];
    const auto start = Clock::now();
    // Nothing is sent, so Sleep finishes first and `||` cancels the Read. It also waits for the
    // cancelled Read to end, which is why `buf` can be used again below. Index 1 is the Sleep
    // branch; a Read that came back early, even with an error, would give 0.
    auto which = co_await (p.conn->Read(asio::buffer(buf)) || Sleep(100ms));
    EXPECT_EQ(which.index(), 1u);
    EXPECT_LT(Since(start), 2s);
    // The next Read works normally.
    co_await PeerWrite(p.peer, 0ms, "ok");
    auto r = co_await p.conn->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf, *r), "ok");
  });
}

// Pushing the deadline forward before every Read (what TCPConnection does)
// keeps a slow but live stream going.
TEST(SocketConn, DeadlinePushedForwardEveryRead) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    auto feeder = [&]() -> asio::awaitable<void> {
      // Ten bytes 40 ms apart take about 400 ms, four times the 100 ms allowance. The stream
      // survives only if each Read really gets a new deadline.
      for (int i = 0; i < 10; ++i) co_await PeerWrite(p.peer, 40ms, "x");
    };
    auto reader = [&]() -> asio::awaitable<int> {
      int n = 0;
      // One byte of room keeps a Read from taking several queued bytes, so the loop sets the
      // deadline anew for each of the ten.
      char buf[1];
      while (n < 10) {
        (void)p.conn->SetReadDeadline(Clock::now() + 100ms);
        auto r = co_await p.conn->Read(asio::buffer(buf));
        if (!r) break;
        n += static_cast<int>(*r);
      }
      co_return n;
    };
    auto n = co_await (reader() && feeder());
    EXPECT_EQ(n, 10);
  });
}

// A small read takes what has arrived into a read-ahead and hands it out
// over the next reads; while it holds bytes the stream is not at the
// socket, so no splice may start and a wait for reading ends at once.
TEST(SocketConn, SmallReadsShareOneReceiveAndLoseNothing) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    co_await PeerWrite(p.peer, 0ms, std::string("\0\0\0\5hello", 9) + "and the rest");
    co_await Sleep(20ms);
    char head[4];
    auto h = co_await p.conn->Read(asio::buffer(head));
    CO_ASSERT_TRUE(h.ok());
    EXPECT_EQ(std::string(head, *h), std::string("\0\0\0\5", 4));
    EXPECT_EQ(p.conn->StreamHandle(), -1);
    const auto start = Clock::now();
    CO_ASSERT_TRUE((co_await p.conn->WaitReadable()).ok());
    EXPECT_LT(Since(start), 100ms);
    char body[5];
    auto b = co_await p.conn->Read(asio::buffer(body));
    CO_ASSERT_TRUE(b.ok());
    EXPECT_EQ(std::string(body, *b), "hello");
    // A large read still gets the rest of the read-ahead first.
    std::vector<char> big(4096);
    auto r = co_await p.conn->Read(asio::buffer(big));
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(big.data(), *r), "and the rest");
    EXPECT_GE(p.conn->StreamHandle(), 0);
    // Closed: what is left in a read-ahead is not handed out.
    co_await PeerWrite(p.peer, 0ms, "xy");
    co_await Sleep(20ms);
    char one[1];
    CO_ASSERT_TRUE((co_await p.conn->Read(asio::buffer(one))).ok());
    CO_ASSERT_TRUE(p.conn->Close().ok());
    auto after = co_await p.conn->Read(asio::buffer(one));
    CO_ASSERT_FALSE(after.ok());
  });
}

// WriteTwo delivers head then body byte-exact, also when the socket takes
// only part at once and the rest must wait for the reader.
TEST(SocketConn, WriteTwoDeliversBothInOrder) {
  struct Case {
    const char* name;
    std::size_t head, body;
  };
  for (const Case& tc : {Case{"frame", 4, 53}, Case{"empty body", 4, 0}, Case{"empty head", 0, 9},
                         Case{"body beyond the socket buffers", 4, 16 << 20}}) {
    SCOPED_TRACE(tc.name);
    RunCoro([tc]() -> asio::awaitable<void> {
      auto p = co_await MakePair();
      std::string head(tc.head, 'h'), body(tc.body, '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
      std::string got(tc.head + tc.body, '\0');
      auto reader = [&]() -> asio::awaitable<void> {
        co_await asio::async_read(p.peer, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      };
      auto writer = [&]() -> asio::awaitable<Result<void>> {
        co_return co_await p.conn->WriteTwo(asio::buffer(head), asio::buffer(body));
      };
      auto w = co_await (writer() && reader());
      CO_ASSERT_TRUE(w.ok());
      EXPECT_TRUE(got == head + body);
    });
  }
}

TEST(SocketConn, ZeroLengthOperations) {
  RunCoro([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    // The peer sends nothing, so a Read that waited for data despite the empty buffer would never
    // return. An empty operation has to succeed with 0, which is not the end of the stream.
    auto r = co_await p.conn->Read(asio::mutable_buffer());
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    auto w = co_await p.conn->Write(asio::const_buffer());
    CO_ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 0u);
  });
}

}  // namespace
}  // namespace torva::transport
