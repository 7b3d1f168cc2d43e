// SocketConn: a Connection over a TCP socket with Go-style deadlines, the
// "socket" that the tcp and h2c transports pass their operations to.
//
// Deadlines are per direction (read, write), absolute steady-clock instants,
// the zero instant meaning none. An operation still blocked at its direction's
// deadline fails with Error::Timeout(); a deadline already past when an
// operation starts fails it at once, without touching the socket. Moving a
// deadline while an operation is pending takes effect for that operation.
//
// Cost on the hot path: setting a deadline is an atomic store (plus a lock
// only while an operation of that direction is pending). Each direction has
// one watchdog timer that is armed lazily: at the start of an operation only
// when it is not already armed for an instant at or before the deadline.
// When it fires it compares the stored deadline with now: passed -> it
// cancels the pending operation of its own direction alone (per-operation
// cancellation), not passed -> it re-arms for the stored deadline. A caller
// that pushes the deadline forward on every operation (TCPConnection: now +
// 300 s per Read) therefore costs one timer expiry per period, not a timer
// per call.
//
// Cancellation of the awaiting coroutine (e.g. through a parallel group)
// cancels the pending operation too; it then fails with the system's
// "operation canceled" error.
//
// Thread safety: one Read and one Write may be in flight at once, from any
// threads; the setters and Close may be called from any thread at any time.
// Close is idempotent and makes pending and later operations fail with
// ErrClosed(). The destructor closes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "transport/transport.hpp"

namespace torva::transport {

// The error of an operation on a closed connection.
Error ErrClosed();

class SocketConn final : public Connection {
 public:
  using Socket = asio::ip::tcp::socket;

  // A socket not yet connected (see Connect), bound to `ex`.
  explicit SocketConn(const asio::any_io_executor& ex);
  // An already connected socket.
  explicit SocketConn(Socket socket);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  // Connects to `ep` (the socket is opened anew, so a failed attempt may be
  // followed by another), bounded by the write deadline. On success the
  // local and remote addresses are taken.
  asio::awaitable<Result<void>> Connect(asio::ip::tcp::endpoint ep);

  Result<void> Close() override;
  // "ip:port" ("[v6]:port"), taken when connected; empty before.
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  // Reads once: at least one byte (a non-empty buffer) or an error. A
  // buffer under 512 bytes is filled from a read-ahead of up to 512 bytes,
  // handed out over the following reads (StreamHandle is -1 meanwhile).
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  // Writes every byte (several writes of the socket if needed) or fails.
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  // Both buffers in one write of the socket when it takes them at once.
  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head, asio::const_buffer body) override;
  // Wait for the socket to become readable (writable), under the read
  // (write) deadline.
  asio::awaitable<Result<void>> WaitReadable() override;
  asio::awaitable<Result<void>> WaitWritable() override;
  int StreamHandle() override;

  // The socket itself, for setting options right after connecting, before
  // the connection is shared.
  Socket& RawSocket();
  bool IsClosed() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace torva::transport
