#include "session.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "client/tunnel_codec.hpp"
#include "common/buffer_pool.hpp"
#include "transport/splice.hpp"
#include "crypto/cipher.hpp"
#include "crypto/key.hpp"
#include "lookup/lookup.hpp"
#include "socks5/udp.hpp"
#include "transport/address.hpp"
#include "transport/block_thread.hpp"
#include "transport/frame.hpp"
#include "transport/tcp/tcp.hpp"

namespace tunnel_server {

namespace {

using torva::Error;
using torva::Ok;
using torva::Result;
using torva::client::Bytes;
using torva::transport::Clock;
using torva::transport::TimePoint;
using torva::transport::Connection;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr auto kDialTimeout = std::chrono::seconds(10);
// How long the client's direction may stay idle once the destination has
// ended.
constexpr auto kDrainTimeout = std::chrono::seconds(60);
// How long the destination's direction may once the tunnel has ended: the
// client half-closes no tunnel, so that end means it has closed the tunnel
// and gone; the destination is told and has this long to finish.
constexpr auto kClientGoneTimeout = std::chrono::seconds(2);

// With no tokens configured nobody is accepted.
bool TokenAccepted(const ServerConfig& cfg, const std::string& token) {
  bool found = false;
  for (const auto& t : cfg.tokens) {
    // Compare in constant time; do not stop at the first match.
    if (t.size() == token.size() && CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0) {
      found = true;
    }
  }
  return found;
}

// Reads and discards until the client goes away.
asio::awaitable<void> DrainUntilClosed(Connection& conn) {
  (void)conn.SetReadDeadline({});
  // The read deadline was lifted first, so this lasts as long as the client keeps the connection
  // open; what arrives is overwritten on every read.
  std::uint8_t buf[4096];
  while ((co_await conn.Read(asio::buffer(buf))).ok()) {
  }
}

// Drops the byte count, so it counts on Write to send the whole buffer or fail.
asio::awaitable<Result<void>> WriteAll(Connection& conn, const Bytes& b) {
  auto n = co_await conn.Write(asio::buffer(b));
  if (!n) co_return n.error();
  co_return Ok();
}

// Four bytes, most significant first: 300 becomes 00 00 01 2C. Bits above the lowest 32 are cut
// off.
Bytes LengthHeader(std::uint64_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Each Copy sets its own flag and reads the other's. Index 0 is tunnel to destination, 1 the way
// back.
struct Relay {
  bool done[2] = {false, false};
};

// The rest of a bulk destination -> tunnel direction, read on a thread of
// its own so that the tunnel's thread keeps to the tunnel's own work
// (packets, encryption); only where the tunnel keeps a send buffer to hand
// whole blocks to (QUIC). Gives the end of the destination's stream or why
// it failed, as the in-line copy would; nullopt when no thread could be had.
asio::awaitable<std::optional<Error>> OffloadedCopy(Connection& from, Connection& to,
                                                    const Relay& relay) {
  using torva::transport::BlockThread;
  auto reader = BlockThread::Start(BlockThread::Kind::kRead, from.StreamHandle(),
                                   co_await asio::this_coro::executor);
  if (!reader) co_return std::nullopt;
  // Once the tunnel's direction has ended, the destination may stay quiet
  // only as long as the in-line copy would let it.
  TimePoint quiet_until{};
  for (;;) {
    std::optional<Error> end;
    for (auto& [block, n] : reader->Take(end)) {
      if (auto w = co_await to.WriteOwned(std::move(block), n); !w) co_return w.error();
      reader->Done();
      quiet_until = TimePoint{};
    }
    if (end) co_return *end;
    // The other direction closed both ends after a failure.
    if (from.StreamHandle() < 0) co_return Error("use of closed network connection");
    if (relay.done[0]) {
      if (quiet_until == TimePoint{}) quiet_until = Clock::now() + kClientGoneTimeout;
      if (Clock::now() >= quiet_until) co_return Error::Timeout();
    }
    // Woken by the reader; the timeout looks at the ends above again.
    co_await reader->Wait(std::chrono::milliseconds(100));
  }
}

// One direction of a CONNECT relay; `self` 0 is tunnel -> destination. At
// the clean end of its source it half-closes its sink; on an error it closes
// both ends, so the other direction ends too. Once the other direction has
// ended, the source may stay idle only for that end's limit.
asio::awaitable<void> Copy(Connection& from, Connection& to, std::function<void()> close_write,
                           Relay& relay, int self, Connection& other_source) {
  const auto other_ended_limit = self == 1 ? kClientGoneTimeout : kDrainTimeout;
  const auto my_end_limit = self == 0 ? kClientGoneTimeout : kDrainTimeout;
  std::uint64_t moved = 0;
  bool offload = self == 1 && to.TakesFromSocket();
  for (;;) {
    if (relay.done[1 - self]) (void)from.SetReadDeadline(Clock::now() + other_ended_limit);
    // Borrow a buffer only once there is something to read: idle tunnels
    // hold none.
    Result<std::size_t> n = std::size_t{0};
    std::optional<torva::PooledBuffer> buf;
    bool written = false;  // by the kernel or the tunnel itself
    if (auto ready = co_await from.WaitReadable(); !ready) {
      n = ready.error();
    } else if (torva::transport::SpliceAvailable() && from.StreamHandle() >= 0 &&
               to.StreamHandle() >= 0) {
      // Plain sockets both sides: the kernel moves the bytes.
      written = true;
      n = co_await torva::transport::SpliceOnce(from, to, torva::transport::kSpliceChunk);
    } else if (offload && moved >= torva::transport::BlockThread::kWorthAfter &&
               from.StreamHandle() >= 0) {
      offload = false;  // tried once
      written = true;
      if (auto end = co_await OffloadedCopy(from, to, relay)) {
        n = std::move(*end);
      } else {
        continue;
      }
    } else if (from.StreamHandle() >= 0 && to.TakesFromSocket()) {
      // A plain socket into a tunnel with a send buffer of its own: the
      // bytes go there with no copy through ours.
      written = true;
      n = co_await to.WriteFromSocket([&from] { return from.StreamHandle(); },
                                      torva::PooledBuffer::size());
    } else {
      buf.emplace();
      n = co_await from.Read(asio::buffer(buf->data(), buf->size()));
    }
    if (!n) {
      relay.done[self] = true;
      if (n.error().IsEof()) {
        close_write();
        (void)other_source.SetReadDeadline(Clock::now() + my_end_limit);
      } else {
        (void)from.Close();
        (void)to.Close();
      }
      co_return;
    }
    moved += *n;
    if (written) continue;  // errors came back in n
    auto w = co_await to.Write(asio::buffer(buf->data(), *n));
    if (!w) {
      relay.done[self] = true;
      (void)from.Close();
      (void)to.Close();
      co_return;
    }
  }
}

asio::awaitable<void> RelayConnect(TunnelConn& tunnel, const torva::client::TargetInfo& target,
                                   const torva::logger::Logger& log) {
  std::string address = torva::transport::JoinHostPort(target.address, std::to_string(target.port));
  // The limit of 10 seconds is turned into a point in time that bounds the dial as a whole.
  auto dest = co_await torva::transport::tcp::DialTCP(
      torva::transport::DialContext{Clock::now() + kDialTimeout}, address);
  if (!dest) {
    // The client already told its application that the connection stands;
    // closing the tunnel is the only way to report the failure.
    log.Warn("connect {}: {}", address, dest.error());
    co_return;
  }
  auto& d = **dest;
  log.Debug("relaying {} <-> {}", tunnel.RemoteAddr(), address);
  Relay relay;
  // Captures d by reference, which is fine because dest stays in this coroutine's frame until both
  // copies have returned.
  auto close_dest = [&d] {
    boost::system::error_code ec;
    d.RawSocket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  };
  auto close_tunnel = [&tunnel] { (void)tunnel.CloseWrite(); };
  // The awaitable && waits for both copies and cancels the other one only on an exception. Copy
  // returns normally on errors, which is why it closes both ends itself. The last argument is the
  // source the opposite direction reads from.
  co_await (Copy(tunnel, d, close_dest, relay, 0, d) && Copy(d, tunnel, close_tunnel, relay, 1, tunnel));
  (void)d.Close();
}

// The socket is dual-stack when it could be (IPv6 with IPv4-mapped
// addresses), else IPv4 only.
asio::awaitable<void> TunnelToUDP(Connection& tunnel, udp::socket& sock,
                                  const torva::logger::Logger& log) {
  boost::system::error_code lec;
  const bool dual = sock.local_endpoint(lec).protocol() == udp::v6();
  Bytes frame;
  for (;;) {
    auto r = co_await torva::transport::ReceiveDataWithLength(tunnel, frame,
                                                              torva::socks5::kMaxUDPFrame);
    if (!r) break;
    auto pkt = torva::socks5::parseUDPOverTCPPacket(frame);
    if (!pkt) {
      log.Debug("udp: dropped packet: {}", pkt.error());
      continue;
    }
    torva::lookup::Query query{pkt->Address, std::to_string(pkt->Port),
                               torva::lookup::SocketType::kDatagram};
    auto answer = co_await torva::lookup::Lookup(std::move(query));
    std::optional<udp::endpoint> to;
    for (const auto& e : answer.endpoints) {
      if (dual) {
        const auto ip = e.address.is_v4()
                            ? asio::ip::make_address_v6(asio::ip::v4_mapped, e.address.to_v4())
                            : e.address.to_v6();
        to = udp::endpoint(ip, e.port);
        break;
      }
      if (e.address.is_v4()) {
        to = udp::endpoint(e.address, e.port);
        break;
      }
    }
    if (answer.error || !to) {
      log.Debug("udp: resolve {}: {}", pkt->Address,
                answer.error ? answer.error.message() : std::string("no usable address"));
      continue;
    }
    auto [sec, n] = co_await sock.async_send_to(
        asio::buffer(pkt->Data.data(), pkt->Data.size()), *to, use_nothrow);
    if (sec) log.Debug("udp: send to {}: {}", pkt->Address, sec.message());
  }
  boost::system::error_code ec;
  sock.close(ec);
}

asio::awaitable<void> UDPToTunnel(udp::socket& sock, Connection& tunnel, const ServerConfig& cfg,
                                  const torva::logger::Logger& log) {
  std::vector<std::uint8_t> buf(65535);
  const std::int64_t odd = cfg.misbehave.udp_frame_length;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, use_nothrow);
    if (ec) co_return;
    torva::socks5::UDPPacket pkt;
    // A dual-stack socket names IPv4 senders in their mapped form.
    asio::ip::address sender = from.address();
    if (sender.is_v6() && sender.to_v6().is_v4_mapped()) {
      sender = asio::ip::make_address_v4(asio::ip::v4_mapped, sender.to_v6());
    }
    pkt.AddressType = sender.is_v4() ? 1 : 4;
    pkt.Address = sender.to_string();
    pkt.Port = from.port();
    pkt.Data = std::span<const std::uint8_t>(buf.data(), n);
    auto encoded = torva::socks5::encodeUDPOverTCPPacket(pkt);
    if (!encoded) continue;
    if (odd == 0) {
      if (!co_await torva::transport::SendDataWithLength(tunnel, asio::const_buffer())) break;
    } else if (odd > 0) {
      // A header the client must refuse; nothing sensible can follow it.
      (void)co_await WriteAll(tunnel, LengthHeader(static_cast<std::uint64_t>(odd)));
      log.Info("udp: sent a frame header of {} bytes and stopped answering", odd);
      co_return;
    }
    if (!co_await torva::transport::SendDataWithLength(tunnel, asio::buffer(*encoded))) break;
  }
  (void)tunnel.Close();
}

asio::awaitable<void> RelayUDP(TunnelConn& tunnel, const ServerConfig& cfg,
                               const torva::logger::Logger& log) {
  udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // IPv6 and IPv4 destinations on one socket; IPv4 alone where the host
  // has no IPv6.
  sock.open(udp::v6(), ec);
  if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) {
    if (sock.is_open()) sock.close(ec);
    ec.clear();
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  }
  if (ec) {
    log.Warn("udp: open socket: {}", ec.message());
    co_return;
  }
  co_await (TunnelToUDP(tunnel, sock, log) && UDPToTunnel(sock, tunnel, cfg, log));
}

// Handshake and target information; the target when the tunnel may go on.
asio::awaitable<std::optional<torva::client::TargetInfo>> Open(TunnelConn& conn,
                                                               const ServerConfig& cfg,
                                                               const torva::logger::Logger& log) {
  const std::string peer = conn.RemoteAddr();
  const Misbehaviour& m = cfg.misbehave;
  (void)conn.SetReadDeadline(Clock::now() + std::chrono::milliseconds(cfg.handshake_timeout_ms));

  // The single deadline set above covers this read and the one for the target together; it is
  // lifted only when both have succeeded.
  auto frame = co_await torva::transport::ReceiveDataWithLength(conn);
  if (!frame) {
    log.Warn("{}: reading handshake: {}", peer, frame.error());
    co_return std::nullopt;
  }
  auto req = torva::client::DecodeHandshakeRequest(*frame);
  if (!req) {
    log.Warn("{}: bad handshake: {}", peer, req.error());
    co_return std::nullopt;
  }
  std::optional<torva::crypto::Cipher> cipher;
  // An empty random_key means that the response and the target travel unencrypted.
  if (!req->random_key.empty()) {
    auto key = torva::crypto::Base64Decode(req->random_key);
    if (!key || key->size() != torva::crypto::kConnectionKeySize) {
      log.Warn("{}: bad random_key", peer);
      co_return std::nullopt;
    }
    auto c = torva::crypto::NewCipher(*key);
    if (!c) co_return std::nullopt;
    cipher = std::move(*c);
  }

  // The faults come after the checks above, so a malformed handshake ends the tunnel even in
  // silent mode.
  if (m.silent) {
    log.Info("{}: staying silent", peer);
    co_await DrainUntilClosed(conn);
    co_return std::nullopt;
  }
  if (m.oversized_length > 0) {
    (void)co_await WriteAll(conn, LengthHeader(m.oversized_length));
    // Keeps the connection open so that the client is left waiting for the announced bytes instead
    // of seeing a close.
    co_await DrainUntilClosed(conn);
    co_return std::nullopt;
  }

  torva::client::HandshakeResponse resp{true, "ok"};
  // The configured refusal takes precedence, even over a valid token.
  if (!m.refuse_message.empty()) {
    resp = {false, m.refuse_message};
  } else if (!TokenAccepted(cfg, req->token)) {
    resp = {false, "invalid token"};
  }
  Bytes payload = torva::client::EncodeHandshakeResponse(resp);
  // Works on a clone, as the decryption below does, so neither message changes the cipher the
  // other starts from.
  if (cipher) payload = cipher->Clone().Encrypt(payload);

  if (m.close_mid_payload) {
    (void)co_await WriteAll(conn, LengthHeader(payload.size()));
    // The header has announced the full size: of a 41-byte payload, 20 bytes follow before
    // RunSession closes the connection.
    payload.resize(payload.size() / 2);
    (void)co_await WriteAll(conn, payload);
    co_return std::nullopt;
  }
  if (auto sent = co_await torva::transport::SendDataWithLength(conn, asio::buffer(payload));
      !sent) {
    log.Warn("{}: writing handshake response: {}", peer, sent.error());
    co_return std::nullopt;
  }
  // Tested after sending, so a refused client still receives the reason.
  if (!resp.success) {
    log.Info("{}: handshake refused: {}", peer, resp.message);
    co_return std::nullopt;
  }

  auto target_frame = co_await torva::transport::ReceiveDataWithLength(conn);
  if (!target_frame) {
    log.Warn("{}: reading target: {}", peer, target_frame.error());
    co_return std::nullopt;
  }
  Bytes target_bytes = std::move(*target_frame);
  // An empty frame is not decrypted but left for the decoder to judge.
  if (cipher && !target_bytes.empty()) target_bytes = cipher->Clone().Decrypt(target_bytes);
  auto target = torva::client::DecodeTargetInfo(target_bytes);
  if (!target) {
    log.Warn("{}: bad target: {}", peer, target.error());
    co_return std::nullopt;
  }
  (void)conn.SetReadDeadline({});
  co_return std::move(*target);
}

}  // namespace

// Owns the connection for the tunnel's whole life; the helpers only borrow it and are awaited
// here. Each way through ends at the Close below, including a refused handshake and a failed dial.
asio::awaitable<void> RunSession(TunnelConnPtr conn, const ServerConfig& cfg,
                                 const torva::logger::Logger& log) {
  auto target = co_await Open(*conn, cfg, log);
  if (target) {
    log.Debug("{}: target {}:{} command {}", conn->RemoteAddr(), target->address, target->port,
              target->command);
    // The numbers are the SOCKS5 commands: 1 is CONNECT and 3 is UDP ASSOCIATE.
    if (target->command == 1) {
      co_await RelayConnect(*conn, *target, log);
    } else if (target->command == 3) {
      co_await RelayUDP(*conn, cfg, log);
    } else {
      log.Warn("{}: unsupported command {}", conn->RemoteAddr(), target->command);
    }
  }
  (void)conn->Close();
}

}  // namespace tunnel_server
