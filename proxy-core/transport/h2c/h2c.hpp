// The "h2c" transport: a TCP connection, an HTTP/1.1 upgrade
// request to h2c, the 101 response head, then the raw byte stream (no HTTP/2
// framing).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transport/socket_conn.hpp"
#include "transport/tcp/tcp.hpp"
#include "transport/transport.hpp"

namespace torva::transport::h2c {

// The Host value for a dial address: its host without the port (an IPv6
// literal in square brackets), the whole address when it has no port.
std::string HostValue(std::string_view address);

// The upgrade request, byte for byte.
std::string UpgradeRequest(std::string_view path, std::string_view host);

// The upgrade reply's head as the dial reads it: 4096 bytes a read, at most
// 64 KiB of head.
struct ResponseHead {
  unsigned status = 0;
  std::string status_text;   // code and reason phrase: "200 OK"
  std::size_t head_size = 0;  // bytes of the head itself
  std::string rest;          // bytes read behind the head
};
asio::awaitable<Result<ResponseHead>> ReadResponseHead(Connection& conn);

// The socket after the upgrade. It sets no deadlines of its own. Bytes that
// arrived behind the 101 head are delivered by the first Reads.
class H2CConnection final : public Connection {
 public:
  explicit H2CConnection(std::unique_ptr<SocketConn> conn, std::string pending = {});

  Result<void> Close() override;
  std::string LocalAddr() const override;
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  std::string RemoteAddr() const override;
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head, asio::const_buffer body) override;
  // At once while bytes from behind the response head are still held.
  asio::awaitable<Result<void>> WaitReadable() override;
  asio::awaitable<Result<void>> WaitWritable() override { return conn_->WaitWritable(); }
  // None while those bytes are held: they must be read first.
  int StreamHandle() override {
    return pending_pos_ < pending_.size() ? -1 : conn_->StreamHandle();
  }

  SocketConn& socket() { return *conn_; }

 private:
  std::unique_ptr<SocketConn> conn_;
  std::string pending_;  // read behind the response head, not yet delivered
  std::size_t pending_pos_ = 0;
};

class H2CTransport final : public Transport {
 public:
  // `path`: the request target of the upgrade request.
  explicit H2CTransport(std::string path, Clock::duration connect_timeout = tcp::kConnectTimeout);

  // Fails with "failed to dial TCP: %w", "failed to write upgrade request:
  // %w", "failed to read upgrade response: %w" or "upgrade failed, status:
  // %d %s" (the socket closed). The request write and the response read are
  // bounded by ctx.deadline (none when it is zero). The dial copies the
  // settings, so it does not need the transport to outlive it.
  asio::awaitable<Result<ConnectionPtr>> Dial(DialContext ctx, std::string address) override;
  Protocol Name() const override { return "h2c"; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const Clock::duration connect_timeout_;
};

}  // namespace torva::transport::h2c
