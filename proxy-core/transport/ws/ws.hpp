// The "ws" transport: the tunnel's byte stream carried in WebSocket messages
// over TCP, or over TLS for wss:// addresses. Every Write is one binary message; Read hands out the
// received messages as one continuous stream, keeping the unread rest of a
// message for the next calls. A heartbeat pings the server every 30 s and
// every pong moves the read deadline 120 s ahead.
//
// The connection is bound to the executor of the coroutine that dialled (or
// accepted) it; that executor must be serialised (a strand or one thread),
// since the WebSocket stream, its ping handler and the heartbeat share it.
// Read, Write and the setters are called on it; Close may be called from
// anywhere.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.hpp"

namespace torva::transport::ws {

// Largest message a client accepts; one byte more fails the read.
inline constexpr std::size_t kMaxMessageSize = 524288;
// The WebSocket layer's write buffer: a client masks a message in chunks of
// this size. Messages are never fragmented.
inline constexpr std::size_t kWriteBufferSize = 16384;

struct WSOptions {
  // Bounds the TCP connect and the opening handshake (on top of the
  // caller's deadline).
  Clock::duration handshake_timeout = std::chrono::seconds(30);
  // Read deadline after the dial and after every pong.
  Clock::duration pong_wait = std::chrono::seconds(120);
  // Period of the empty pings (client side only).
  Clock::duration ping_period = std::chrono::seconds(30);
  // Time limit of each ping write.
  Clock::duration ping_write_timeout = std::chrono::seconds(10);
  // wss: a PEM file of certificate authorities trusted besides the
  // system's store (empty: the system's only).
  std::string extra_ca_file;
};

// "ws://" + address + path, the prefix left out when the address already
// begins with "ws://" or "wss://"; the path is appended unchanged.
std::string BuildURL(std::string_view address, std::string_view path);

// The parts of a ws:// or wss:// URL a dial needs.
struct URLParts {
  bool secure = false;
  std::string authority;  // host[:port] as written: the Host value
  std::string dial;       // host:port to connect to (default port 80 / 443)
  std::string target;     // path and query, "/" when empty
};
Result<URLParts> ParseURL(std::string_view url);

// The text of a received close frame's error, e.g. "websocket: close 1000
// (normal): bye"; 1006 is also what a TCP end without a close frame gives.
std::string CloseErrorText(int code, std::string_view reason);

class WSConnection : public Connection {
 public:
  class Impl;
  explicit WSConnection(std::shared_ptr<Impl> impl);
  ~WSConnection() override;
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  // Stops the heartbeat, then closes the TCP socket at once: no close
  // frame is sent. A second Close returns the closed socket's error.
  Result<void> Close() override;
  std::string LocalAddr() const override;
  // Data of the held rest of a message, else of the next message (text and
  // binary alike). An empty message gives 0 bytes and no error. After an
  // error every later Read fails with the same error.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  std::string RemoteAddr() const override;
  // Sets the read deadline and stores the write deadline of later writes.
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  // One binary message; fails with "WebSocket写入失败: %w".
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;

  // Ends the heartbeat task; never waits, a second call does nothing.
  void StopHeartbeat();

 protected:
  std::shared_ptr<Impl> impl_;
};

class WSTransport final : public Transport {
 public:
  // `path`: the URL path of every dial.
  explicit WSTransport(std::string path, WSOptions options = {});

  // Fails with "WebSocket连接失败: %w". The dial copies the settings, so it
  // does not need the transport to outlive it.
  asio::awaitable<Result<ConnectionPtr>> Dial(DialContext ctx, std::string address) override;
  Protocol Name() const override { return "ws"; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const WSOptions options_;
};

// The server side, for the tunnel server and tests.

// An accepted WebSocket connection. Writes longer than kMaxMessageSize are
// cut into several messages, so that a client never refuses one.
class WSServerConnection final : public WSConnection {
 public:
  using WSConnection::WSConnection;
  // Ends the TCP sending direction: the client's reads see the end of the
  // stream (close 1006 with an end-of-stream code), after which a client's
  // WebSocket layer gives the connection up.
  Result<void> CloseWrite();
};

struct WSListenerOptions {
  // The request target to accept; empty accepts any. Others get 404.
  std::string path;
  // Bounds the opening handshake of each accepted connection.
  Clock::duration accept_timeout = std::chrono::seconds(60);
  // Largest message accepted from a client.
  std::size_t max_message_size = 4 * kMaxMessageSize;
};

// Performs the server's opening handshake on an accepted socket.
asio::awaitable<Result<std::unique_ptr<WSServerConnection>>> AcceptWS(
    asio::ip::tcp::socket socket, WSListenerOptions options);

class WSListener {
 public:
  using Session = std::function<asio::awaitable<void>(std::unique_ptr<WSServerConnection>)>;
  // Called with the peer's address and the error of a failed handshake.
  using ErrorHook = std::function<void(const std::string& peer, const Error& error)>;

  // Binds and listens on "ip:port" (port 0: any free port). Accepted
  // connections are dealt to `workers` in turn, each of which must run its
  // handlers one at a time; without workers each gets a strand of `ex`.
  static Result<std::unique_ptr<WSListener>> Listen(
      const asio::any_io_executor& ex, const std::string& address, WSListenerOptions options = {},
      std::vector<asio::any_io_executor> workers = {});
  ~WSListener();

  // "ip:port" as bound.
  std::string Addr() const;
  // Accepts until Close; every connection gets its own coroutine on its
  // worker (or strand), which runs the handshake and then `session`. Close
  // may be called from any thread.
  asio::awaitable<void> Serve(Session session, ErrorHook on_error = {});
  void Close();

 private:
  WSListener(asio::ip::tcp::acceptor acceptor, WSListenerOptions options,
             std::vector<asio::any_io_executor> workers);
  // Shared with the pending accept and with Close, which may come from
  // another thread and is carried out on the acceptor's executor.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::string addr_;
  WSListenerOptions options_;
  std::vector<asio::any_io_executor> workers_;
};

}  // namespace torva::transport::ws
