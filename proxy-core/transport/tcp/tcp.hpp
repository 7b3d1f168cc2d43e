// The "tcp" transport: a plain TCP connection whose every Read
// and Write sets a fresh deadline of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "transport/socket_conn.hpp"
#include "transport/transport.hpp"

namespace torva::transport::tcp {

inline constexpr Clock::duration kConnectTimeout = std::chrono::seconds(30);
inline constexpr Clock::duration kKeepAlivePeriod = std::chrono::seconds(30);
inline constexpr Clock::duration kReadTimeout = std::chrono::seconds(300);
inline constexpr Clock::duration kWriteTimeout = std::chrono::seconds(30);

// Opens a TCP connection to "host:port" ("[v6]:port"; a host name goes to
// the system resolver, asynchronously) within ctx.deadline and
// `connect_timeout`, whichever ends first; several resolved addresses are
// tried in order, each with its share of the remaining time (at least 2 s).
// Then keep-alive (idle and interval 30 s) and no-delay are switched on.
// Errors read: "dial tcp 127.0.0.1:1: connect:
// Connection refused", "dial tcp 10.0.0.1:80: i/o timeout" (a timeout code),
// "dial tcp: lookup x.invalid: Host not found ...", "dial tcp: address x:
// missing port in address". Cancelling the awaiting coroutine ends the dial.
// The connection is bound to the calling coroutine's executor.
asio::awaitable<Result<std::unique_ptr<SocketConn>>> DialTCP(
    DialContext ctx, std::string address, Clock::duration connect_timeout = kConnectTimeout);

class TCPConnection final : public Connection {
 public:
  explicit TCPConnection(std::unique_ptr<SocketConn> conn,
                         Clock::duration read_timeout = kReadTimeout,
                         Clock::duration write_timeout = kWriteTimeout);

  Result<void> Close() override;
  std::string LocalAddr() const override;
  // Sets the read deadline to now + read timeout, then reads once.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  std::string RemoteAddr() const override;
  // The three setters pass to the socket; the next Read or Write replaces
  // the deadline of its direction with its own.
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  // Sets the write deadline to now + write timeout, then writes every byte.
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head, asio::const_buffer body) override;
  // Set the deadline of their direction as Read and Write do, then wait
  // for the socket.
  asio::awaitable<Result<void>> WaitReadable() override;
  asio::awaitable<Result<void>> WaitWritable() override;
  int StreamHandle() override { return conn_->StreamHandle(); }

  // The creation time, then the time of every Read or Write that moved at
  // least one byte. Nothing in the proxy core reads it.
  TimePoint LastActivity() const;
  SocketConn& socket() { return *conn_; }

 private:
  void updateActivity();

  std::unique_ptr<SocketConn> conn_;
  const Clock::duration read_timeout_;
  const Clock::duration write_timeout_;
  mutable std::mutex mu_;  // guards lastActivity_
  TimePoint lastActivity_;
};

class TCPTransport final : public Transport {
 public:
  // The product's timeouts by default; tests inject shorter ones.
  explicit TCPTransport(Clock::duration read_timeout = kReadTimeout,
                        Clock::duration write_timeout = kWriteTimeout,
                        Clock::duration connect_timeout = kConnectTimeout);

  // Connect errors come back unwrapped (those of DialTCP). The dial copies
  // the settings, so it does not need the transport to outlive it.
  asio::awaitable<Result<ConnectionPtr>> Dial(DialContext ctx, std::string address) override;
  Protocol Name() const override { return "tcp"; }

 private:
  const Clock::duration read_timeout_;
  const Clock::duration write_timeout_;
  const Clock::duration connect_timeout_;
};

}  // namespace torva::transport::tcp
