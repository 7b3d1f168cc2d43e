// What every tunnel transport offers: a dialler (Transport) that yields one
// reliable, ordered byte stream (Connection) per tunnel, and the Factory that
// maps protocol names to transports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace torva::transport {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
// An absolute instant; the zero instant (TimePoint{}) means "no deadline".
using TimePoint = Clock::time_point;

// A transport name: "tcp", "ws", "kcp", "h2c" or "quic", compared exactly.
using Protocol = std::string;

// A stream connection. Read returns at least one byte or an error (end of
// stream is Error::Eof()); Write writes every byte or returns an error. An
// operation still blocked at its deadline fails with Error::Timeout(). At most
// one Read and one Write are in flight at a time, on the connection's
// executor. Close is idempotent and makes pending operations fail.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual Result<void> Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(TimePoint t) = 0;
  virtual Result<void> SetReadDeadline(TimePoint t) = 0;
  virtual Result<void> SetWriteDeadline(TimePoint t) = 0;
  virtual asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) = 0;
  // Writes `head` and then `body`, every byte or an error, with the bytes
  // of two Writes. Byte-stream transports give both to one write of the
  // socket (one segment for a short frame); the default makes two Writes,
  // which keeps transports whose every Write is a message (WebSocket) as
  // they are.
  virtual asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head, asio::const_buffer body) {
    if (auto r = co_await Write(head); !r) co_return r.error();
    if (auto r = co_await Write(body); !r) co_return r.error();
    co_return Ok();
  }
  // Waits, like a Read would and under the same deadline, until a Read can
  // complete without blocking, so that a relay need not hold a buffer while
  // its source is idle. Transports without a cheap way to tell return at
  // once and the following Read does the waiting.
  virtual asio::awaitable<Result<void>> WaitReadable() { co_return Ok(); }
  // The same for writing: until a Write would not block.
  virtual asio::awaitable<Result<void>> WaitWritable() { co_return Ok(); }
  // The descriptor of the TCP socket under the connection while every byte
  // of the stream passes through it unchanged (-1 otherwise, and once
  // closed), so a relay can move bytes in the kernel; it is switched to
  // non-blocking mode. Ask again after every wait.
  virtual int StreamHandle() { return -1; }
  // Connections that keep a send buffer of their own may fill it straight
  // from a relay's plain source socket, which saves the relay the copy
  // through its buffer: up to `max` bytes taken, 0 when there were none
  // after all, Error::Eof() at the end of the source's stream. Waits for
  // room like a Write, under the write deadline; `handle` (the source's
  // StreamHandle) is asked only then. Only where TakesFromSocket().
  virtual bool TakesFromSocket() const { return false; }
  virtual asio::awaitable<Result<std::size_t>> WriteFromSocket(std::function<int()> handle,
                                                               std::size_t max) {
    (void)handle;
    (void)max;
    co_return Error("writing from a socket is not supported");
  }
  // Writes a block the caller gives away (`len` bytes of it), every byte or
  // an error, like a Write. Connections that keep a send buffer of their
  // own keep the block itself in it rather than a copy.
  virtual asio::awaitable<Result<std::size_t>> WriteOwned(std::unique_ptr<std::uint8_t[]> block,
                                                          std::size_t len) {
    co_return co_await Write(asio::buffer(block.get(), len));
  }
};

using ConnectionPtr = std::unique_ptr<Connection>;

// The caller's bound on a dial: its deadline (zero: none). Cancellation of
// the awaiting coroutine also ends the dial.
struct DialContext {
  TimePoint deadline{};
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Dials host:port (an IPv6 literal in square brackets). The connection is
  // bound to the executor of the calling coroutine.
  virtual asio::awaitable<Result<ConnectionPtr>> Dial(DialContext ctx,
                                                      std::string address) = 0;
  virtual Protocol Name() const = 0;
};

// Filled once while the client starts, then only read (no lock).
class Factory {
 public:
  void Register(const Protocol& name, std::shared_ptr<Transport> transport) {
    transports_[name] = std::move(transport);
  }
  Transport* Get(const Protocol& name) const {
    auto it = transports_.find(name);
    return it == transports_.end() ? nullptr : it->second.get();
  }
  std::vector<Protocol> List() const {
    std::vector<Protocol> names;
    names.reserve(transports_.size());
    for (const auto& [name, t] : transports_) names.push_back(name);
    return names;
  }

 private:
  std::unordered_map<Protocol, std::shared_ptr<Transport>> transports_;
};

}  // namespace torva::transport
