// Copying a relayed connection both ways. Each direction runs until its
// source ends; a plain TCP writing side is then half-closed so its peer sees
// the end while the other direction goes on. Once one direction has ended
// the other may idle only for a limit before both ends are cut, so a silent
// peer cannot hold the connection after its partner has gone.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/buffer_pool.hpp"
#include "socks5/ended_clients.hpp"
#include "socks5/stream.hpp"
#include "transport/block_thread.hpp"
#include "transport/splice.hpp"

namespace torva::socks5 {

// A relay end that is a plain TCP socket (the client, a direct destination).
struct SocketEnd {
  tcp::socket& s;

  asio::awaitable<Result<void>> WaitReadable() { return wait(tcp::socket::wait_read); }
  asio::awaitable<Result<void>> WaitWritable() { return wait(tcp::socket::wait_write); }
  int StreamHandle() {
    if (!s.is_open()) return -1;
    boost::system::error_code ec;
    if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
    return ec ? -1 : s.native_handle();
  }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) {
    auto [ec, n] = co_await s.async_read_some(b, use_tuple);
    if (ec) co_return FromAsio(ec);
    co_return n;
  }
  asio::awaitable<Result<void>> Write(asio::const_buffer b) { return WriteAll(s, b); }
  void ShutdownSend() {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Later reads see the end of the stream and later writes fail, so an
  // operation that completed just before the cut cannot carry on.
  void Abort() {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.cancel(ec);
  }

 private:
  asio::awaitable<Result<void>> wait(tcp::socket::wait_type what) {
    auto [ec] = co_await s.async_wait(what, use_tuple);
    if (ec) co_return FromAsio(ec);
    co_return Ok();
  }
};

// A relay end that is a tunnel connection: never half-closed.
struct TunnelEnd {
  transport::Connection& c;

  asio::awaitable<Result<void>> WaitReadable() { return c.WaitReadable(); }
  asio::awaitable<Result<void>> WaitWritable() { return c.WaitWritable(); }
  int StreamHandle() { return c.StreamHandle(); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) { return c.Read(b); }
  asio::awaitable<Result<void>> Write(asio::const_buffer b) { return WriteAll(c, b); }
  bool TakesFromSocket() const { return c.TakesFromSocket(); }
  asio::awaitable<Result<std::size_t>> WriteFromSocket(std::function<int()> handle,
                                                       std::size_t max) {
    return c.WriteFromSocket(std::move(handle), max);
  }
  void ShutdownSend() {}
  void Abort() { (void)c.Close(); }
};

// Idle limits of a relay between `a` (the application) and `b`.
struct RelayLimits {
  // How long one direction may stay idle once the other has ended.
  transport::Clock::duration drain;
  // In place of `drain` when a -> b ended first: b -> a's idle limit. Such
  // relays are also counted in `ended` (when set), which caps how many wait.
  transport::Clock::duration after_a_end;
  std::shared_ptr<EndedClients> ended;
  std::size_t max_ended = 0;
};

template <class A, class B>
class Relay {
 public:
  Relay(A a, B b, const RelayLimits& limits) : a_(a), b_(b), limits_(limits) {}

  // No error when either direction ended cleanly, else the first error.
  asio::awaitable<Result<void>> Run() {
    using namespace asio::experimental::awaitable_operators;
    timer_.emplace(co_await asio::this_coro::executor);
    co_await (direction<0>(a_, b_) && direction<1>(b_, a_));
    if (clean_) co_return Ok();
    co_return *first_;
  }

 private:
  template <int I, class Src, class Dst>
  asio::awaitable<void> direction(Src& src, Dst& dst) {
    Result<void> r = co_await copy(src, dst, moved_[I]);
    dst.ShutdownSend();
    done_[I] = true;
    if (r.ok()) clean_ = true;
    if (!first_) first_.emplace(std::move(r));
    if (done_[1 - I]) {
      timer_->cancel();
      co_return;
    }
    if constexpr (I == 0) {
      // No co_await in the expression that makes temporaries (see handler.cpp).
      auto ex = co_await asio::this_coro::executor;
      std::optional<EndedClients::Ticket> ticket;
      if (limits_.ended) ticket.emplace(limits_.ended->Add(limits_.max_ended, ex, [this] { cut(); }));
      co_await watchOther<1>(limits_.after_a_end);
    } else {
      co_await watchOther<0>(limits_.drain);
    }
  }

  // A buffer is borrowed only once the source has something to read, and
  // kept while reads fill it (more is waiting), so idle connections hold none.
  template <class Src, class Dst>
  asio::awaitable<Result<void>> copy(Src& src, Dst& dst, std::uint64_t& moved) {
    std::uint64_t bytes = 0;
    bool offload = true;
    for (;;) {
      if constexpr (requires { src.TakesFromSocket(); }) {
        if (offload && bytes >= transport::BlockThread::kWorthAfter && src.TakesFromSocket() &&
            dst.StreamHandle() >= 0) {
          offload = false;  // tried once
          if (auto r = co_await offloadedWrite(src, dst, moved)) co_return std::move(*r);
        }
      }
      auto ready = co_await src.WaitReadable();
      if (cut_) co_return Error::Timeout();
      if (!ready) co_return ready.error().IsEof() ? Ok() : ready;
      if (transport::SpliceAvailable() && src.StreamHandle() >= 0 && dst.StreamHandle() >= 0) {
        auto n = co_await transport::SpliceOnce(src, dst, transport::kSpliceChunk);
        if (cut_) co_return Error::Timeout();
        if (!n) co_return n.error().IsEof() ? Ok() : Result<void>(n.error());
        if (*n > 0) moved += 2;
        continue;
      }
      if constexpr (requires { dst.TakesFromSocket(); }) {
        if (src.StreamHandle() >= 0 && dst.TakesFromSocket()) {
          // The tunnel keeps a send buffer: the socket's bytes go there
          // with no copy through ours.
          auto n = co_await dst.WriteFromSocket([&src] { return src.StreamHandle(); },
                                                PooledBuffer::size());
          if (cut_) co_return Error::Timeout();
          if (!n) co_return n.error().IsEof() ? Ok() : Result<void>(n.error());
          if (*n > 0) moved += 2;
          continue;
        }
      }
      PooledBuffer buf;
      Result<std::size_t> n = std::size_t{0};
      do {
        n = co_await src.Read(asio::buffer(buf.data(), buf.size()));
        if (cut_) co_return Error::Timeout();
        if (!n) {
          if (n.error().IsEof()) co_return Ok();
          co_return n.error();
        }
        ++moved;
        bytes += *n;
        auto w = co_await dst.Write(asio::buffer(buf.data(), *n));
        if (cut_) co_return Error::Timeout();
        if (!w) co_return w.error();
        ++moved;
      } while (*n == buf.size());
    }
  }

  // The rest of a bulk download from a tunnel whose thread is busy with the
  // tunnel's own work (QUIC: packets, decryption), written to the plain
  // socket `dst` on a thread of its own. Ok at the tunnel's end once every
  // byte is out; nullopt when no thread could be had.
  template <class Src, class Dst>
  asio::awaitable<std::optional<Result<void>>> offloadedWrite(Src& src, Dst& dst,
                                                              std::uint64_t& moved) {
    using transport::BlockThread;
    using namespace std::chrono_literals;
    auto writer = BlockThread::Start(BlockThread::Kind::kWrite, dst.StreamHandle(),
                                     co_await asio::this_coro::executor);
    if (!writer) co_return std::nullopt;
    for (;;) {
      auto ready = co_await src.WaitReadable();
      if (cut_) co_return Result<void>(Error::Timeout());
      if (!ready) {
        if (ready.error().IsEof()) break;
        co_return Result<void>(ready.error());
      }
      BlockThread::Block block{
          std::make_unique_for_overwrite<std::uint8_t[]>(BlockThread::kBlockSize), 0};
      auto n = co_await src.Read(asio::buffer(block.first.get(), BlockThread::kBlockSize));
      if (cut_) co_return Result<void>(Error::Timeout());
      if (!n) {
        if (n.error().IsEof()) break;
        co_return Result<void>(n.error());
      }
      block.second = *n;
      ++moved;
      // Queued once the thread has room; a failed socket takes no more.
      while (!writer->Put(block)) {
        if (auto failure = writer->Failure()) co_return Result<void>(*failure);
        co_await writer->Wait(100ms);
        if (cut_) co_return Result<void>(Error::Timeout());
      }
      ++moved;
    }
    // The tunnel's end goes on to the socket once every byte is out.
    for (;;) {
      if (auto failure = writer->Failure()) co_return Result<void>(*failure);
      if (writer->Drained()) co_return Result<void>(Ok());
      co_await writer->Wait(100ms);
      if (cut_) co_return Result<void>(Error::Timeout());
    }
  }

  // Runs in the direction that ended first: cuts both ends when the other
  // direction has moved nothing for a whole `limit`.
  template <int O>
  asio::awaitable<void> watchOther(transport::Clock::duration limit) {
    std::uint64_t seen = moved_[O];
    while (!done_[O] && !cut_) {
      timer_->expires_after(limit);
      co_await timer_->async_wait(use_tuple);
      if (done_[O] || cut_) break;
      if (moved_[O] == seen) {
        cut();
        break;
      }
      seen = moved_[O];
    }
  }

  // Later reads and writes of either end fail, so the running direction ends.
  void cut() {
    if (cut_ || (done_[0] && done_[1])) return;
    cut_ = true;
    a_.Abort();
    b_.Abort();
    timer_->cancel();
  }

  A a_;
  B b_;
  RelayLimits limits_;
  std::optional<asio::steady_timer> timer_;
  std::uint64_t moved_[2] = {0, 0};
  bool done_[2] = {false, false};
  bool clean_ = false;
  bool cut_ = false;  // an idle limit or EndedClients ended the relay
  std::optional<Result<void>> first_;
};

// Relays between `a` and `b` until both directions have ended.
template <class A, class B>
asio::awaitable<Result<void>> Forward(A a, B b, RelayLimits limits) {
  Relay<A, B> relay(a, b, limits);
  co_return co_await relay.Run();
}

}  // namespace torva::socks5
