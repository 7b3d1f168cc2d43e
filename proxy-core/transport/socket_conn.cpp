#include "transport/socket_conn.hpp"

#include <array>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "transport/address.hpp"

namespace torva::transport {

namespace {

using boost::system::error_code;

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Deadlines are kept as raw tick counts so that they fit an atomic. A zero count means none, so a
// default TimePoint clears a deadline.
constexpr Clock::rep ToRep(TimePoint t) { return t.time_since_epoch().count(); }
constexpr TimePoint FromRep(Clock::rep r) { return TimePoint(Clock::duration(r)); }

}  // namespace

Error ErrClosed() { return Error("use of closed network connection", asio::error::bad_descriptor); }

class SocketConn::Impl : public std::enable_shared_from_this<Impl> {
 public:
  enum Dir : int { kRead = 0, kWrite = 1 };

  // socket_ is declared before dirs_, so its executor is ready when the two timers are built.
  explicit Impl(Socket socket)
      : socket_(std::move(socket)),
        dirs_{Direction(socket_.get_executor()), Direction(socket_.get_executor())} {}

  // Takes the addresses of a connected socket.
  void TakeAddresses() {
    error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(r);
  }

  Result<void> SetDeadline(Dir d, TimePoint t) {
    if (closed_.load()) return ErrClosed();
    Direction& dr = dirs_[d];
    dr.deadline.store(ToRep(t));
    // Only a pending operation needs its watchdog moved; the next operation
    // arms it on its own (sequentially consistent: either we see `pending`
    // or the operation sees the new deadline).
    if (dr.pending.load()) {
      std::lock_guard lk(mu_);
      // Checked again under the lock, as the operation may have ended meanwhile. A cleared
      // deadline needs no timer change: the watchdog wakes, finds zero and does nothing.
      if (dr.pending.load() && !closed_.load() && ToRep(t) != 0) ArmLocked(d, t);
    }
    return Ok();
  }

  Result<void> Close() {
    std::lock_guard lk(mu_);
    if (closed_.load()) return Ok();
    // Set before the socket closes, so that operations aborted by the close find it in Run and
    // report ErrClosed rather than a bare abort. A second Close returns Ok.
    closed_.store(true);
    error_code ec;
    socket_.close(ec);
    for (auto& dr : dirs_) {
      // The watchdog handler ignores its error code and runs even when cancelled; the new
      // generation makes it return at once.
      ++dr.gen;
      dr.armed = TimePoint{};
      dr.timer.cancel();
    }
    if (ec) return Error::FromCode(ec);
    return Ok();
  }

  bool IsClosed() const { return closed_.load(); }

  // Fails at once on a closed connection or a passed deadline.
  Result<void> Precheck(Dir d) const {
    if (closed_.load()) return ErrClosed();
    const Clock::rep dl = dirs_[d].deadline.load();
    // A passed deadline stays in force: later operations fail too until a new one is set.
    if (dl != 0 && Clock::now() >= FromRep(dl)) return Error::Timeout();
    return Ok();
  }

  // Runs one socket operation of direction `d` under its deadline. `init`
  // (Socket&, handler) starts the operation with a handler of signature
  // void(error_code, size_t).
  template <class Init>
  asio::awaitable<Result<std::size_t>> Run(Dir d, Init init) {
    if (auto pre = Precheck(d); !pre) co_return pre.error();
    Direction& dr = dirs_[d];
    auto token = asio::as_tuple(asio::use_awaitable);
    // The lambda may capture by reference because this coroutine's frame stays suspended until the
    // operation completes. Holding mu_ while starting is fine, as Asio does not call the handler
    // from inside the initiating call.
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [this, d, &dr, &init](auto handler) {
          // Read before the handler is moved away. The operation itself gets the direction's slot,
          // so the watchdog and the awaiting coroutine can both cancel it through one signal.
          auto outer = asio::get_associated_cancellation_slot(handler);
          std::lock_guard lk(mu_);
          if (outer.is_connected()) {
            // The awaiting coroutine's cancellation reaches this operation.
            outer.assign([w = weak_from_this(), d](asio::cancellation_type type) {
              if (auto self = w.lock()) self->CancelPending(d, type);
            });
          }
          dr.fired = false;
          // Must come before the deadline is loaded. In the other order, SetDeadline could store a
          // new value, see nothing pending and skip arming, while this operation still used the
          // old value.
          dr.pending.store(true);
          if (const Clock::rep dl = dr.deadline.load(); dl != 0) ArmLocked(d, FromRep(dl));
          init(socket_, asio::bind_cancellation_slot(dr.signal.slot(), std::move(handler)));
        },
        token);
    bool fired;
    {
      std::lock_guard lk(mu_);
      // Cleared under mu_, so a late watchdog or cancellation finds nothing pending and cannot hit
      // the next operation. The timer may stay armed for that one to reuse.
      dr.pending.store(false);
      fired = dr.fired;
      dr.fired = false;
    }
    // Success wins even if the watchdog fired in the meantime, so transferred bytes are not
    // reported as a timeout.
    if (!ec) co_return n;
    if (closed_.load()) co_return ErrClosed();
    // An abort without `fired` came from the coroutine's own cancellation and is passed on as a
    // plain error code.
    if (fired && ec == asio::error::operation_aborted) co_return Error::Timeout();
    if (ec == asio::error::eof) co_return Error::Eof();
    co_return Error::FromCode(ec);
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) {
    auto self = shared_from_this();  // the frame keeps the state alive
    if (buf.size() == 0) {
      if (auto pre = Precheck(kRead); !pre) co_return pre.error();
      co_return std::size_t{0};
    }
    if (ahead_left_.load() > 0) {
      if (auto pre = Precheck(kRead); !pre) co_return pre.error();
      co_return TakeAhead(buf);
    }
    if (buf.size() >= kReadAhead) {
      co_return co_await Run(kRead, [buf](Socket& s, auto&& h) {
        s.async_read_some(buf, std::forward<decltype(h)>(h));
      });
    }
    // A small read (a frame's length, a short message): take what has
    // arrived, up to kReadAhead, and hand it out over the next reads, so
    // that a length and its payload cost one receive, not two.
    ahead_ = std::make_unique<std::uint8_t[]>(kReadAhead);
    auto n = co_await Run(kRead, [b = asio::buffer(ahead_.get(), kReadAhead)](Socket& s, auto&& h) {
      s.async_read_some(b, std::forward<decltype(h)>(h));
    });
    if (!n) {
      ahead_.reset();
      co_return n;
    }
    ahead_pos_ = 0;
    ahead_left_.store(*n);
    co_return TakeAhead(buf);
  }

  // Read-ahead bytes not handed out yet: the stream is not at the socket.
  bool HasReadAhead() const { return ahead_left_.load() > 0; }

  asio::awaitable<Result<void>> Wait(Dir d) {
    auto self = shared_from_this();
    if (d == kRead && ahead_left_.load() > 0) {
      if (auto pre = Precheck(kRead); !pre) co_return pre.error();
      co_return Ok();
    }
    const auto what = d == kRead ? Socket::wait_read : Socket::wait_write;
    auto r = co_await Run(d, [what](Socket& s, auto&& h) {
      s.async_wait(what, asio::append(std::forward<decltype(h)>(h), std::size_t{0}));
    });
    if (!r) co_return r.error();
    co_return Ok();
  }

  int StreamHandle() {
    std::lock_guard lk(mu_);
    if (closed_.load() || !socket_.is_open() || ahead_left_.load() > 0) return -1;
    error_code ec;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    if (ec) return -1;
    return socket_.native_handle();
  }

  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) {
    auto self = shared_from_this();
    if (auto pre = Precheck(kWrite); !pre) co_return pre.error();
    auto first = TryWrite(buf);
    if (!first) co_return first.error();
    // One write of the socket at a time, so that each is a single operation
    // the watchdog can cancel.
    std::size_t done = *first;
    while (done < buf.size()) {
      auto r = co_await Run(kWrite, [rest = buf + done](Socket& s, auto&& h) {
        s.async_write_some(rest, std::forward<decltype(h)>(h));
      });
      if (!r) co_return r.error();
      done += *r;
    }
    co_return done;
  }

  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head, asio::const_buffer body) {
    auto self = shared_from_this();
    if (auto pre = Precheck(kWrite); !pre) co_return pre.error();
    const std::array<asio::const_buffer, 2> both{head, body};
    auto n = TryWrite(both);
    if (!n) co_return n.error();
    // What the socket did not take at once goes the usual way.
    if (*n < head.size()) {
      if (auto r = co_await Write(head + *n); !r) co_return r.error();
      if (auto r = co_await Write(body); !r) co_return r.error();
    } else if (*n < head.size() + body.size()) {
      if (auto r = co_await Write(body + (*n - head.size())); !r) co_return r.error();
    }
    co_return Ok();
  }

  asio::awaitable<Result<void>> Connect(asio::ip::tcp::endpoint ep) {
    auto self = shared_from_this();
    {
      // Reopening under mu_ keeps Close from slipping in between the check and the open. The
      // connect that follows runs as a write, so the write deadline bounds it.
      std::lock_guard lk(mu_);
      if (closed_.load()) co_return ErrClosed();
      error_code ec;
      if (socket_.is_open()) socket_.close(ec);
      socket_.open(ep.protocol(), ec);
      if (ec) co_return Error::FromCode(ec);
    }
    auto r = co_await Run(kWrite, [ep](Socket& s, auto&& h) {
      s.async_connect(ep, asio::append(std::forward<decltype(h)>(h), std::size_t{0}));
    });
    if (!r) co_return r.error();
    TakeAddresses();
    co_return Ok();
  }

  Socket& socket() { return socket_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

 private:
  // One per direction, so a read timing out leaves a pending write alone.
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}

    std::atomic<Clock::rep> deadline{0};  // 0: none
    std::atomic<bool> pending{false};     // an operation is in flight
    // Guarded by mu_:
    asio::steady_timer timer;          // the watchdog
    asio::cancellation_signal signal;  // cancels the pending operation
    TimePoint armed{};                 // the watchdog's expiry; zero: idle
    std::uint64_t gen = 0;             // tells stale watchdog wake-ups apart
    bool fired = false;                // the watchdog cancelled the operation
  };

  // Writes what the socket takes without waiting (0 bytes when it would
  // block). A write that completes at once then costs one system call and
  // no trip through the event loop. Under mu_, so that a concurrent Close
  // cannot hand the descriptor to another socket meanwhile.
  template <class Buffers>
  Result<std::size_t> TryWrite(const Buffers& b) {
    std::lock_guard lk(mu_);
    if (closed_.load()) return ErrClosed();
    error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) return std::size_t{0};
    const std::size_t n = socket_.write_some(b, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return Error::FromCode(ec);
    return n;
  }

  std::size_t TakeAhead(asio::mutable_buffer buf) {
    const std::size_t left = ahead_left_.load();
    const std::size_t n = std::min(buf.size(), left);
    std::memcpy(buf.data(), ahead_.get() + ahead_pos_, n);
    ahead_pos_ += n;
    if (n == left) ahead_.reset();  // idle connections hold no read-ahead
    ahead_left_.store(left - n);
    return n;
  }

  // Makes sure the watchdog of `d` wakes at `t` or earlier.
  void ArmLocked(Dir d, TimePoint t) {
    Direction& dr = dirs_[d];
    // An earlier wake-up is enough. Armed for second 5 with a deadline moved to second 8, the
    // timer still wakes at 5, and OnWatchdog then re-arms it for 8. Only an earlier deadline
    // replaces the wait.
    if (dr.armed != TimePoint{} && dr.armed <= t) return;
    dr.armed = t;
    const std::uint64_t gen = ++dr.gen;
    dr.timer.expires_at(t);
    dr.timer.async_wait([w = weak_from_this(), d, gen](error_code) {
      if (auto self = w.lock()) self->OnWatchdog(d, gen);
    });
  }

  void OnWatchdog(Dir d, std::uint64_t gen) {
    std::lock_guard lk(mu_);
    Direction& dr = dirs_[d];
    if (gen != dr.gen) return;  // re-armed or closed since
    // Marked idle first; otherwise ArmLocked below would take the spent expiry for an earlier
    // wake-up and not arm.
    dr.armed = TimePoint{};
    if (closed_.load() || !dr.pending.load()) return;
    const Clock::rep dl = dr.deadline.load();
    if (dl == 0) return;
    if (Clock::now() >= FromRep(dl)) {
      dr.fired = true;
      dr.signal.emit(asio::cancellation_type::terminal);
    } else {
      ArmLocked(d, FromRep(dl));
    }
  }

  // Runs when the awaiting coroutine is cancelled; if the operation has already finished, the
  // request is dropped.
  void CancelPending(Dir d, asio::cancellation_type type) {
    std::lock_guard lk(mu_);
    Direction& dr = dirs_[d];
    if (dr.pending.load()) dr.signal.emit(type);
  }

  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  Socket socket_;  // operations are started and cancelled under mu_
  std::array<Direction, 2> dirs_;
  std::string local_, remote_;  // written before the connection is shared
  // Read-ahead of small reads (reading side only; the count is also read by
  // StreamHandle and Wait from the writing side).
  static constexpr std::size_t kReadAhead = 512;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::size_t ahead_pos_ = 0;
  std::atomic<std::size_t> ahead_left_{0};
};

SocketConn::SocketConn(const asio::any_io_executor& ex)
    : impl_(std::make_shared<Impl>(Socket(ex))) {}

SocketConn::SocketConn(Socket socket) : impl_(std::make_shared<Impl>(std::move(socket))) {
  impl_->TakeAddresses();
}

// Operations in flight keep Impl alive through their frames, and those aborted by this close end
// with ErrClosed.
SocketConn::~SocketConn() { (void)impl_->Close(); }

// The coroutine body, and with it the strong reference to Impl, starts only when awaited, so this
// object must live until then. The same holds for Read, Write and the two waits.
asio::awaitable<Result<void>> SocketConn::Connect(asio::ip::tcp::endpoint ep) {
  return impl_->Connect(ep);
}

Result<void> SocketConn::Close() { return impl_->Close(); }

std::string SocketConn::LocalAddr() const { return impl_->local(); }

std::string SocketConn::RemoteAddr() const { return impl_->remote(); }

asio::awaitable<Result<std::size_t>> SocketConn::Read(asio::mutable_buffer buf) {
  return impl_->Read(buf);
}

Result<void> SocketConn::SetDeadline(TimePoint t) {
  // On a closed connection the first call fails and the write deadline stays untouched.
  if (auto r = impl_->SetDeadline(Impl::kRead, t); !r) return r;
  return impl_->SetDeadline(Impl::kWrite, t);
}

Result<void> SocketConn::SetReadDeadline(TimePoint t) { return impl_->SetDeadline(Impl::kRead, t); }

Result<void> SocketConn::SetWriteDeadline(TimePoint t) {
  return impl_->SetDeadline(Impl::kWrite, t);
}

asio::awaitable<Result<std::size_t>> SocketConn::Write(asio::const_buffer buf) {
  return impl_->Write(buf);
}

asio::awaitable<Result<void>> SocketConn::WriteTwo(asio::const_buffer head,
                                                  asio::const_buffer body) {
  return impl_->WriteTwo(head, body);
}

asio::awaitable<Result<void>> SocketConn::WaitReadable() { return impl_->Wait(Impl::kRead); }

asio::awaitable<Result<void>> SocketConn::WaitWritable() { return impl_->Wait(Impl::kWrite); }

int SocketConn::StreamHandle() { return impl_->StreamHandle(); }

// Operations started directly on this socket bypass mu_, the deadlines and the pending flags.
SocketConn::Socket& SocketConn::RawSocket() { return impl_->socket(); }

bool SocketConn::IsClosed() const { return impl_->IsClosed(); }

}  // namespace torva::transport
