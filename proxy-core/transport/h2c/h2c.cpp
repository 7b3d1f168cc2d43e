#include "transport/h2c/h2c.hpp"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <vector>

#include "transport/address.hpp"

namespace torva::transport::h2c {

namespace http = boost::beast::http;

namespace {

// The response head is read 4096 bytes at a time; a longer head is still
// taken, up to a bound that no sane upgrade reply comes near.
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kHeadLimit = 64 * 1024;

}  // namespace

asio::awaitable<Result<ResponseHead>> ReadResponseHead(Connection& conn) {
  std::vector<char> buf(kReadSize);
  std::size_t len = 0;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(boost::none);  // the body is never read
  // The parser takes complete lines as they come, so each put starts where
  // the last one stopped.
  std::size_t used = 0;
  for (;;) {
    if (len > used) {
      boost::system::error_code ec;
      used += parser.put(asio::buffer(buf.data() + used, len - used), ec);
      if (parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) co_return Error::FromCode(ec);
    }
    if (len == buf.size()) {
      if (len >= kHeadLimit) co_return Error::FromCode(http::error::header_limit);
      buf.resize(std::min(kHeadLimit, buf.size() * 2));
    }
    auto r = co_await conn.Read(asio::buffer(buf.data() + len, std::min(kReadSize, buf.size() - len)));
    if (!r) {
      if (r.error().IsEof() && len > 0) co_return Error("unexpected EOF");
      co_return r.error();
    }
    len += *r;
  }
  const auto& msg = parser.get();
  ResponseHead head;
  head.status = msg.result_int();
  head.status_text = std::to_string(head.status);
  if (!msg.reason().empty()) {
    head.status_text.append(" ").append(msg.reason().data(), msg.reason().size());
  }
  head.head_size = used;
  head.rest.assign(buf.data() + used, len - used);
  co_return head;
}

// Makes the Host header's value, without the port: "example.com:80" gives "example.com" and
// "[::1]:443" gives "[::1]". An address that cannot be split is used whole, so a bare "::1" gets
// brackets and a "[::1]" without port keeps the ones it has.
std::string HostValue(std::string_view address) {
  std::string host;
  if (auto hp = SplitHostPort(address)) {
    host = std::move(hp->host);
  } else {
    host = std::string(address);
  }
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host;
}

std::string UpgradeRequest(std::string_view path, std::string_view host) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: "
      "h2c\r\nHTTP2-Settings: \r\n\r\n",
      path, host);
}

// H2CConnection

H2CConnection::H2CConnection(std::unique_ptr<SocketConn> conn, std::string pending)
    : conn_(std::move(conn)), pending_(std::move(pending)) {}

Result<void> H2CConnection::Close() { return conn_->Close(); }

std::string H2CConnection::LocalAddr() const { return conn_->LocalAddr(); }

std::string H2CConnection::RemoteAddr() const { return conn_->RemoteAddr(); }

asio::awaitable<Result<void>> H2CConnection::WaitReadable() {
  // Bytes in pending_ have already left the socket, so waiting on the socket could block although
  // data is ready.
  if (pending_pos_ < pending_.size()) co_return Ok();
  co_return co_await conn_->WaitReadable();
}

asio::awaitable<Result<std::size_t>> H2CConnection::Read(asio::mutable_buffer buf) {
  if (pending_pos_ < pending_.size() && buf.size() > 0) {
    // A read returns pending bytes or socket bytes, not a mix, so it may be shorter than the
    // buffer. With 20 pending and a buffer of 16, two reads give 16 and 4, and the third goes to
    // the socket.
    const std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      // The leftover is used once, so its memory is given back instead of being held for the
      // connection's lifetime.
      pending_.shrink_to_fit();
      pending_pos_ = 0;
    }
    co_return n;
  }
  co_return co_await conn_->Read(buf);
}

asio::awaitable<Result<std::size_t>> H2CConnection::Write(asio::const_buffer buf) {
  return conn_->Write(buf);
}

asio::awaitable<Result<void>> H2CConnection::WriteTwo(asio::const_buffer head,
                                                     asio::const_buffer body) {
  return conn_->WriteTwo(head, body);
}

Result<void> H2CConnection::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }

Result<void> H2CConnection::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }

Result<void> H2CConnection::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }

// H2CTransport

H2CTransport::H2CTransport(std::string path, Clock::duration connect_timeout)
    : path_(std::move(path)), connect_timeout_(connect_timeout) {}

namespace {

// On each failure after the TCP dial the socket is closed before the error is returned, wrapped
// with the step that failed.
asio::awaitable<Result<ConnectionPtr>> DialUpgrade(DialContext ctx, std::string address,
                                                   std::string path,
                                                   Clock::duration connect_timeout) {
  auto dialed = co_await tcp::DialTCP(ctx, address, connect_timeout);
  if (!dialed) co_return Error::Wrap("failed to dial TCP: {}", dialed.error());
  std::unique_ptr<SocketConn> conn = std::move(*dialed);

  // The exchange is bounded by the dial's deadline (a chosen behaviour: Go
  // leaves it unbounded), so a silent server cannot hold the dial forever.
  (void)conn->SetDeadline(ctx.deadline);

  const std::string request = UpgradeRequest(path, HostValue(address));
  if (auto w = co_await conn->Write(asio::buffer(request)); !w) {
    (void)conn->Close();
    co_return Error::Wrap("failed to write upgrade request: {}", w.error());
  }

  auto head = co_await ReadResponseHead(*conn);
  if (!head) {
    (void)conn->Close();
    co_return Error::Wrap("failed to read upgrade response: {}", head.error());
  }
  // 200 is a failure as well: without 101 the server has not switched protocols and would treat
  // tunnel bytes as HTTP.
  if (head->status != 101) {
    (void)conn->Close();
    co_return Error::Format("upgrade failed, status: {} {}", head->status, head->status_text);
  }
  (void)conn->SetDeadline(TimePoint{});
  // Takes over the socket together with the bytes read behind the head, so the caller sees the
  // stream from its first byte after the response.
  co_return ConnectionPtr(std::make_unique<H2CConnection>(std::move(conn), std::move(head->rest)));
}

}  // namespace

// Not a coroutine itself: the settings are copied into the dial's frame, so
// the dial does not depend on the transport object staying alive.
asio::awaitable<Result<ConnectionPtr>> H2CTransport::Dial(DialContext ctx, std::string address) {
  return DialUpgrade(ctx, std::move(address), path_, connect_timeout_);
}

}  // namespace torva::transport::h2c
