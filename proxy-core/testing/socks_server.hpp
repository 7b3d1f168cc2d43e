// Test helper: the SOCKS5 handler serving a real listener on 127.0.0.1,
// with a local TCP echo server as a destination. Each handled connection's
// result is kept ("" for success, else the error text) for the test to
// check; the io_context runs on two threads so strand mistakes show.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socks5/handler.hpp"

namespace torva::testing {

class SocksTestServer {
 public:
  explicit SocksTestServer(socks5::Handler handler) : handler_(std::move(handler)) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    socks_.open(ep.protocol());
    socks_.bind(ep);
    socks_.listen();
    echo_.open(ep.protocol());
    echo_.bind(ep);
    echo_.listen();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    asio::co_spawn(ioc_, echoLoop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~SocksTestServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  SocksTestServer(const SocksTestServer&) = delete;
  SocksTestServer& operator=(const SocksTestServer&) = delete;

  int port() const { return socks_.local_endpoint().port(); }
  int echo_port() const { return echo_.local_endpoint().port(); }

  // The result of the next connection to end; none within `limit`.
  std::optional<std::string> NextResult(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !results_.empty(); })) return std::nullopt;
    std::string r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  boost::asio::awaitable<void> acceptLoop() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, sock] = co_await socks_.async_accept(asio::make_strand(ioc_),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, handler_.Handle(std::move(sock)),
                     [this](std::exception_ptr e, Result<void> r) {
                       std::lock_guard lock(mu_);
                       results_.push_back(e ? "exception" : r.ok() ? "" : r.error().message());
                       cv_.notify_all();
                     });
    }
  }

  // Echoes every byte; half-closes after the client's end of stream.
  boost::asio::awaitable<void> echoLoop() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, sock] = co_await echo_.async_accept(asio::make_strand(ioc_),
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, echo(std::move(sock)), asio::detached);
    }
  }
  static boost::asio::awaitable<void> echo(boost::asio::ip::tcp::socket s) {
    namespace asio = boost::asio;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // The handler and the results outlive the io_context, whose destruction
  // ends the coroutines still pending.
  socks5::Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> results_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor socks_{ioc_};
  boost::asio::ip::tcp::acceptor echo_{ioc_};
  std::vector<std::thread> threads_;
};

}  // namespace torva::testing
