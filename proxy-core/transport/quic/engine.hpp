// One QUIC connection (ngtcp2 with GnuTLS) carrying one bidirectional
// stream, driven by Asio: packets come in through OnPacket, leave through
// the send function in batches of equal-sized datagrams, and a timer serves
// ngtcp2's expiry. The client and the server side share it; the client owns
// its UDP socket, the server's listener feeds many engines from each of its
// sockets.
//
// Everything runs on the engine's executor, which must be serialised (a
// strand or one thread): the awaitable operations are called from
// coroutines on it; Close may be called from anywhere.
#pragma once

#include <gnutls/gnutls.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certs/certs.hpp"
#include "common/result.hpp"
#include "transport/quic/udp_io.hpp"
#include "transport/transport.hpp"

struct ngtcp2_conn;
struct ngtcp2_pkt_hd;

namespace torva::transport::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Length of the connection IDs a server hands out.
inline constexpr std::size_t kServerCidLength = 16;

struct QUICSettings {
  Clock::duration handshake_timeout = std::chrono::seconds(30);
  Clock::duration max_idle_timeout = std::chrono::seconds(600);
  // Kept below half the negotiated idle time.
  Clock::duration keep_alive = std::chrono::seconds(30);
  // How long Close waits for the peer to acknowledge the stream's last
  // bytes before the connection is closed anyway.
  Clock::duration close_linger = std::chrono::seconds(3);
  // Flow-control windows (auto-tuned up to the maxima).
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t max_stream_window = 16 << 20;
  // Bytes a Write may leave unacknowledged before it waits.
  std::size_t send_buffer = 4 << 20;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Sends `len` bytes as datagrams of `segment` bytes (the last one may be
  // shorter).
  using SendFn = std::function<void(const udp::endpoint& to, const std::uint8_t* data,
                                    std::size_t len, std::size_t segment)>;
  // Server hooks: connection IDs to route to this engine, the opened
  // stream, and the end of the connection.
  struct Hooks {
    std::function<void(const std::string& cid)> add_cid;
    std::function<void(const std::string& cid)> remove_cid;
    std::function<void()> on_stream;
    std::function<void()> on_end;
    // The first byte of every connection ID the server hands out (-1: all
    // random), so any socket of a listener can tell whose packet it got.
    int cid_tag = -1;
  };

  Engine(const asio::any_io_executor& ex, QUICSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Client: opens a UDP socket to `remote`, starts the handshake with the
  // configuration's sole trusted root and server name, and its receive loop.
  Result<void> StartClient(const udp::endpoint& remote, const certs::TLSClientConfig& tls);
  // Server: answers the client's first Initial packet (already accepted by
  // ngtcp2_accept) through `send`.
  // `ticket_key` (nullptr: none) lets the server hand out session tickets;
  // with `anti_replay` as well (nullptr: none) a resumed client's first
  // stream bytes are taken from its first packets, each ClientHello once.
  Result<void> StartServer(const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                           const udp::endpoint& remote, gnutls_certificate_credentials_t cred,
                           const gnutls_datum_t* ticket_key, gnutls_anti_replay_t anti_replay,
                           SendFn send, Hooks hooks);

  // A datagram for this connection; answers are flushed right away unless
  // `flush` is false (the caller flushes once after a batch). `at`: when it
  // arrived, if the caller read the clock already (zero: now).
  void OnPacket(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                bool flush = true, TimePoint at = {});
  void Flush();
  // A Flush once the handlers queued now have run, and a coroutine that
  // received data woke has had its turn (a few steps at most), however
  // often asked.
  void ScheduleFlush();

  // Waits until the handshake is done (or failed), at most until `deadline`.
  asio::awaitable<Result<void>> WaitHandshake(TimePoint deadline);
  // Client: opens the one bidirectional stream, waiting until `deadline`
  // for the peer to allow it.
  asio::awaitable<Result<void>> OpenStream(TimePoint deadline);
  bool HasStream() const { return stream_id_ >= 0; }

  // Stream data; end of stream is Error::Eof(). Deadlines: see setters.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf);
  // Until a Read would not wait (bytes, the end, an error), under the read
  // deadline.
  asio::awaitable<Result<void>> WaitReadable();
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf);
  // Like Write, but the bytes come straight from the stream socket that
  // `handle` names (see Connection::WriteFromSocket).
  asio::awaitable<Result<std::size_t>> WriteFromSocket(std::function<int()> handle,
                                                       std::size_t max);
  // Like Write, but the block itself joins the send buffer.
  asio::awaitable<Result<std::size_t>> WriteOwned(std::unique_ptr<std::uint8_t[]> block,
                                                  std::size_t len);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  // Ends the stream's sending side once the buffered bytes are out.
  Result<void> CloseWrite();
  // FIN on the stream, then (once its bytes are acknowledged, at most
  // close_linger later) CONNECTION_CLOSE with the application code and
  // reason. Returns at once; idempotent.
  void Close(std::uint64_t app_code, std::string reason);
  // Closes the connection at once with an application error.
  void Abort(std::uint64_t app_code, std::string reason);

  std::string LocalAddr() const { return local_text_; }
  std::string RemoteAddr() const { return remote_text_; }
  // The error that ended the connection, if it ended.
  const std::optional<Error>& error() const { return error_; }
  // Settings as negotiated, for tests.
  Clock::duration KeepAlive() const { return keep_alive_; }
  std::uint32_t NegotiatedVersion() const;
  bool handshake_done() const { return handshake_done_; }
  // Server: the server name the client sent (empty: none).
  std::string ServerNameSeen() const;
  // The handshake resumed an earlier session with a ticket.
  bool Resumed() const;
  // Client: resuming, it sends its first stream bytes before the handshake
  // is done, so the stream opens at once. Should the server not take them,
  // they go again once the handshake is done.
  bool EarlyData() const { return early_data_; }
  // The server took the stream bytes sent with the first packets.
  bool EarlyDataAccepted() const { return early_accepted_; }

 private:
  struct Chunk;
  struct Callbacks;
  friend struct Callbacks;

  Result<void> InitTLS(bool server, const certs::TLSClientConfig* tls,
                       gnutls_certificate_credentials_t cred, const gnutls_datum_t* ticket_key,
                       gnutls_anti_replay_t anti_replay);
  // Client: the server refused the early stream bytes; they go again on a
  // new stream. False where ngtcp2 refuses.
  bool ResendEarlyData();
  // Frees the TLS session once the handshake no longer needs it: an idle
  // connection holds only ngtcp2's state.
  void ReleaseTLS();
  asio::awaitable<void> ClientReceiveLoop(std::shared_ptr<Engine> self);
  asio::awaitable<void> Linger(std::shared_ptr<Engine> self, std::uint64_t code,
                               std::string reason);
  void PostFlush();
  // Wakes a coroutine waiting on `cv`, marking the posted flush to wait for it.
  void Wake(asio::steady_timer& cv);
  void UpdateTimer();
  void OnTimer();
  void Fail(Error e);             // the connection ended: wake everyone, free ngtcp2
  // Client: the server's port answered "closed"; ends this connection and
  // every other one to the same address.
  void PortClosed();
  void Unregister();
  void SendClose(int liberr, std::uint64_t app_code, const std::string& reason, bool app);
  void Terminate();
  void WakeAll();
  Error PeerCloseError() const;
  Error LocalTLSError(int rv) const;
  // A coroutine waits on a timer that is cancelled to wake it.
  asio::awaitable<bool> Wait(asio::steady_timer& cv, TimePoint deadline);

  std::size_t Buffered() const { return static_cast<std::size_t>(end_ - acked_); }
  void OnAcked(std::uint64_t upto);
  void AppendReceived(const std::uint8_t* data, std::size_t len);
  // Until the send buffer has room: how much, or why nothing may be written.
  asio::awaitable<Result<std::size_t>> WaitSendRoom();
  // Bytes were queued on the stream: a flush soon.
  void FlushQueued();

  asio::any_io_executor ex_;
  QUICSettings settings_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;  // until ReleaseTLS
  bool ticket_taken_ = false;           // client: the server's ticket is cached
  bool early_data_ = false;             // client: stream bytes go before the handshake ends
  bool early_accepted_ = false;         // and the server took them
  bool resumed_ = false;                // as the session said before its release
  bool ticket_due_ = false;             // server: its ticket goes with the next flush
  std::string server_name_;             // server: likewise
  struct Trust;
  std::shared_ptr<Trust> trust_;  // client: the root it trusts
  std::string ticket_key_;        // client: whose session tickets it takes
  std::string verify_name_;       // client: the name the certificate must carry
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  std::unique_ptr<udp::socket> socket_;  // client only
  UdpSender sender_;                     // client only
  bool registered_ = false;              // client: listed by its server address
  SendFn send_;
  Hooks hooks_;
  udp::endpoint local_, remote_;
  std::string local_text_, remote_text_;
  std::vector<std::string> cids_;  // server: IDs routed to this engine

  asio::steady_timer timer_;
  TimePoint timer_at_{};
  asio::steady_timer handshake_cv_, read_cv_, write_cv_;

  bool handshake_done_ = false;
  bool terminated_ = false;
  bool closing_ = false;
  bool flush_posted_ = false;
  // A coroutine woken by received data has neither written nor waited
  // again since; the posted flush has waited flush_deferrals_ steps for it.
  bool woken_ = false;
  int flush_deferrals_ = 0;
  std::optional<Error> error_;
  Clock::duration keep_alive_{};

  std::int64_t stream_id_ = -1;
  // Received, not yet read.
  std::deque<Chunk> recvq_;
  std::size_t received_ = 0;
  bool fin_received_ = false;
  std::optional<Error> stream_error_;
  // Sent stream data, in chunks that never move (ngtcp2 points into them
  // until they are acknowledged): [acked_, sent_) sent, [sent_, end_) not yet.
  std::deque<Chunk> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()
  std::uint64_t acked_ = 0, sent_ = 0, end_ = 0;
  // The chunk holding sent_ (or the last one) and its stream offset.
  std::size_t cursor_ = 0;
  std::uint64_t cursor_off_ = 0;
  bool fin_queued_ = false, fin_sent_ = false;
  bool stream_blocked_ = false;
  TimePoint read_deadline_{}, write_deadline_{};
};

}  // namespace torva::transport::quic
