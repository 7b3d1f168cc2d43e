// Test helper: a tunnel Connection over a plain TCP socket to a local far
// end that the test plays. It has no deadlines of its own.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <memory>

#include "transport/transport.hpp"

namespace torva::testing {

namespace asio = boost::asio;

// Adapts a connected TCP socket to the tunnel interface by passing each call straight to Asio, so
// errors come back as Result values. It holds no lock or strand of its own.
class SocksLoopConnection final : public transport::Connection {
 public:
  explicit SocksLoopConnection(boost::asio::ip::tcp::socket s) : s_(std::move(s)) {}

  // Always returns Ok: the socket's own close error is dropped, and a Read or Write still pending
  // completes with an error.
  Result<void> Close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return Ok();
  }
  std::string LocalAddr() const override { return text(s_.local_endpoint(ignored_)); }
  std::string RemoteAddr() const override { return text(s_.remote_endpoint(ignored_)); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    // The peer's orderly end gets its own error, so callers can tell it from a failure such as a
    // reset.
    if (ec == asio::error::eof) co_return Error::Eof();
    if (ec) co_return Error::FromCode(ec);
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    // async_write repeats until the whole buffer is sent, so on success n is the buffer's size;
    // after a failure the partial count is lost.
    auto [ec, n] = co_await asio::async_write(s_, buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    co_return n;
  }
  // Accepted but without effect: a Read with no data waits until bytes, the end, an error or
  // Close.
  Result<void> SetDeadline(transport::TimePoint) override { return Ok(); }
  Result<void> SetReadDeadline(transport::TimePoint) override { return Ok(); }
  Result<void> SetWriteDeadline(transport::TimePoint) override { return Ok(); }

 private:
  static std::string text(const boost::asio::ip::tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  boost::asio::ip::tcp::socket s_;
  mutable boost::system::error_code ignored_;
};

// Connects to 127.0.0.1:port on the calling coroutine's executor.
inline asio::awaitable<Result<transport::ConnectionPtr>> SocksDialLoop(int port) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(
      {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  co_return transport::ConnectionPtr(std::make_unique<SocksLoopConnection>(std::move(s)));
}

}  // namespace torva::testing
