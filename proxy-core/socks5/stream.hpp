// Small I/O pieces shared by the handler and the UDP relay: exact reads and
// full writes on the client socket and on tunnel connections, errors as
// values, and a one-shot watchdog for bounding waits on a silent peer.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "transport/transport.hpp"

namespace torva::socks5 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline Error FromAsio(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::Eof();
  return Error::FromCode(ec);
}

// Reads exactly buf.size() bytes. An end of stream after some of them is
// "unexpected EOF", before any of them Error::Eof().
inline asio::awaitable<Result<void>> ReadFull(tcp::socket& s, asio::mutable_buffer buf) {
  auto [ec, n] = co_await asio::async_read(s, buf, use_tuple);
  if (!ec) co_return Ok();
  if (ec == asio::error::eof && n > 0) co_return Error("unexpected EOF", ec);
  co_return FromAsio(ec);
}

inline asio::awaitable<Result<void>> WriteAll(tcp::socket& s, asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(s, buf, use_tuple);
  if (ec) co_return FromAsio(ec);
  co_return Ok();
}

inline asio::awaitable<Result<void>> WriteAll(transport::Connection& c, asio::const_buffer buf) {
  auto n = co_await c.Write(buf);
  if (!n) co_return n.error();
  co_return Ok();
}

// Calls `on_expire` once `limit` has passed, unless disarmed (or destroyed)
// first. Build it on the executor of the coroutine it guards, so the call
// never runs alongside that coroutine.
class Watchdog {
 public:
  template <class Executor>
  Watchdog(const Executor& ex, transport::Clock::duration limit, std::function<void()> on_expire)
      : timer_(ex, limit), state_(std::make_shared<State>()) {
    state_->on_expire = std::move(on_expire);
    timer_.async_wait([st = state_](const boost::system::error_code& ec) {
      if (ec || !st->armed) return;
      st->fired = true;
      st->on_expire();
    });
  }
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Disarm() {
    state_->armed = false;
    timer_.cancel();
  }
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> on_expire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace torva::socks5
