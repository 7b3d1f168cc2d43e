// The "quic" transport: the tunnel over one bidirectional stream of a QUIC
// v1 connection (TLS 1.3), the server authenticated by the built-in
// certificate alone, with the fixed TLS server name as SNI and no ALPN.
//
// A connection is bound to the executor of the coroutine that dialled (or,
// on the server, of the listener); that executor must be serialised (a
// strand or one thread). Read, Write and the setters are called on it;
// Close may be called from anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "certs/certs.hpp"
#include "transport/quic/engine.hpp"
#include "transport/transport.hpp"

namespace torva::transport::quic {

struct QUICOptions {
  QUICSettings settings;
  // PEM of the one certificate the client trusts; empty: the built-in one.
  // The text must outlive the transport.
  std::string_view pinned_certificate;
  Clock::duration read_timeout = std::chrono::seconds(300);
  Clock::duration write_timeout = std::chrono::seconds(30);
};

class QUICConnection : public Connection {
 public:
  QUICConnection(std::shared_ptr<Engine> engine, std::string path, QUICOptions options);
  ~QUICConnection() override;
  QUICConnection(const QUICConnection&) = delete;
  QUICConnection& operator=(const QUICConnection&) = delete;

  // FIN on the stream, then CONNECTION_CLOSE with application code 0 and
  // "connection closed" (after the stream's bytes are acknowledged, or the
  // linger time).
  Result<void> Close() override;
  std::string LocalAddr() const override;
  // Sets the read deadline to now + 300 s, then reads the stream.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  std::string RemoteAddr() const override;
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  // Sets the write deadline to now + 30 s, then writes the stream.
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  // The same from a plain socket, into the stream's send buffer directly.
  bool TakesFromSocket() const override { return true; }
  asio::awaitable<Result<std::size_t>> WriteFromSocket(std::function<int()> handle,
                                                       std::size_t max) override;
  asio::awaitable<Result<std::size_t>> WriteOwned(std::unique_ptr<std::uint8_t[]> block,
                                                  std::size_t len) override;
  // Under the deadline a Read would set: a relay holds no buffer while the
  // stream is idle.
  asio::awaitable<Result<void>> WaitReadable() override;

  // Nothing in the proxy core reads these.
  TimePoint LastActivity() const;
  const std::string& path() const { return path_; }
  Engine& engine() { return *engine_; }

 protected:
  Result<void> ensureStream() const;
  void updateActivity();
  // Runs one of the engine's writes (not started yet) under the write
  // deadline a Write sets, noting activity when bytes went.
  asio::awaitable<Result<std::size_t>> sending(asio::awaitable<Result<std::size_t>> write);

  std::shared_ptr<Engine> engine_;
  std::string path_;
  QUICOptions options_;
  mutable std::mutex mu_;  // guards lastActivity_
  TimePoint lastActivity_;
};

class QUICTransport final : public Transport {
 public:
  explicit QUICTransport(std::string path = "/api/v1/rpc", QUICOptions options = {});

  // Fails with "failed to get TLS config: %w", "failed to dial QUIC: %w" or
  // "failed to open stream: %w".
  asio::awaitable<Result<ConnectionPtr>> Dial(DialContext ctx, std::string address) override;
  Protocol Name() const override { return "quic"; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const QUICOptions options_;
  // The pinned certificate, decoded and parsed once: every dial of this
  // transport trusts the same one.
  using TLS = Result<certs::TLSClientConfig>;
  const std::shared_ptr<const TLS> tls_;
};

// The server side, for the tunnel server and tests.

class QUICServerConnection final : public QUICConnection {
 public:
  using QUICConnection::QUICConnection;
  // FIN on the stream; the peer's bytes still arrive.
  Result<void> CloseWrite();
};

struct QUICListenerOptions {
  QUICOptions options;
  // PEM files of the server's certificate chain and private key.
  std::string cert_file;
  std::string key_file;
  // Hand out TLS session tickets, so that a client's next connection may
  // resume instead of making a full handshake.
  bool session_tickets = true;
  // One receiving socket per executor, all on the same port: the kernel
  // keeps each client address on one of them, so handshakes and tunnels
  // spread over the executors (each must run its handlers one at a time).
  // Empty: one socket on the listener's executor.
  std::vector<asio::any_io_executor> workers;
};

class QUICListener {
 public:
  using Session = std::function<asio::awaitable<void>(std::unique_ptr<QUICServerConnection>)>;

  // Binds a UDP socket on "ip:port" (port 0: any free port) and loads the
  // certificate and key.
  static Result<std::unique_ptr<QUICListener>> Listen(const asio::any_io_executor& ex,
                                                      const std::string& address,
                                                      QUICListenerOptions options);
  ~QUICListener();

  std::string Addr() const;
  // Receives until Close; each connection's stream, when the client opens
  // it, gets a coroutine of its own running `session` (on the strand of the
  // socket that took the connection, which its connections share).
  asio::awaitable<void> Serve(Session session);
  void Close();

 private:
  struct State;
  struct Shard;
  explicit QUICListener(std::shared_ptr<State> state);
  static asio::awaitable<void> Receive(std::shared_ptr<State> s, std::shared_ptr<Shard> shard);
  // The shard whose engine takes this packet (a new connection's: the
  // least loaded, this one on a tie, and `placed` set: counted there).
  static std::size_t Route(State& s, Shard& shard, const std::uint8_t* pkt, std::size_t n,
                           bool& placed);
  // On `shard`'s strand: the packet to its engine, a new one for a client's
  // first packet (`placed`: as Route set it).
  static void Deliver(const std::shared_ptr<State>& s, const std::shared_ptr<Shard>& shard,
                      const std::uint8_t* pkt, std::size_t n, const udp::endpoint& from,
                      bool placed, std::vector<std::shared_ptr<Engine>>& touched);
  std::shared_ptr<State> state_;
};

}  // namespace torva::transport::quic
