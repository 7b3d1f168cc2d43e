#include "transport/quic/engine.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include "transport/address.hpp"

namespace torva::transport::quic {

namespace {

using boost::system::error_code;

constexpr std::size_t kCidLen = kServerCidLength;
// Stream bytes live in chunks that grow with the backlog, so an idle
// tunnel holds little and a bulk one few allocations.
constexpr std::size_t kMinChunk = 4 * 1024;
constexpr std::size_t kMaxChunk = 64 * 1024;

std::size_t ChunkCapacity(std::size_t want) {
  return std::bit_ceil(std::clamp(want, kMinChunk, kMaxChunk));
}
constexpr std::size_t kMaxPacket = 65527;
constexpr int kMaxPacketsPerFlush = 256;
// How many queue steps a posted flush waits at most for a coroutine that
// received data woke (its resumption takes a few: the timer's completion,
// the strand, an awaitable group ending).
constexpr int kMaxFlushDeferrals = 8;

// One send batch and one receive batch per thread: Flush and the receive
// loops never suspend while they fill them, and idle connections hold none.
std::uint8_t* TxBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBatchBytes]);
  return buf.get();
}

std::uint8_t* RxBuffer() {
  // Kept apart from TxBuffer because OnPacket can send a close while the receive loop still holds
  // a batch here.
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBatchBytes]);
  return buf.get();
}
// QUIC requires TLS 1.3, so no older version is enabled, and it has no use for the TLS middlebox
// compatibility mode, which is switched off.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp Ts(TimePoint t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

ngtcp2_tstamp Now() { return Ts(Clock::now()); }

TimePoint FromTs(ngtcp2_tstamp ts) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

ngtcp2_duration Ns(Clock::duration d) {
  return static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void Random(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

std::string EndpointText(const udp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// The result is a lookup key of raw bytes, not printable text. It may contain zero bytes, which is
// why the length is passed along.
std::string CidText(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The result points into ep and owns nothing, so the endpoint must outlive every use of it.
ngtcp2_addr Addr(udp::endpoint& ep) {
  ngtcp2_addr a;
  a.addr = reinterpret_cast<ngtcp2_sockaddr*>(ep.data());
  a.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  return a;
}

Error LibError(const char* what, int rv) {
  return Error::Format("{}: {}", what, ngtcp2_strerror(rv));
}

// The priorities are compiled once and shared by every session (GnuTLS
// counts their users), which saves each connection their copy.
Result<gnutls_priority_t> SharedPriority() {
  // Function statics are initialised once even when threads race here. A failed initialisation is
  // remembered in rv, so later calls report the same error instead of trying again.
  static gnutls_priority_t prio = nullptr;
  static int rv = gnutls_priority_init(&prio, kPriority, nullptr);
  if (rv < 0) return Error::Format("gnutls priority: {}", gnutls_strerror(rv));
  return prio;
}

}  // namespace

// Client trust: the credentials holding a root are read-only once built,
// so dials with the same root share them instead of each parsing it anew.
// The last few roots stay built while no dial uses them, so that dials one
// after another do not rebuild them either.
struct Engine::Trust {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Trust() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  static Result<std::shared_ptr<Trust>> For(const std::vector<std::uint8_t>& root_der) {
    static constexpr std::size_t kKeep = 4;
    static std::mutex mu;
    static std::deque<std::pair<std::vector<std::uint8_t>, std::shared_ptr<Trust>>> cache;
    std::lock_guard lk(mu);
    for (const auto& [der, t] : cache) {
      if (der == root_der) return t;
    }
    auto t = std::make_shared<Trust>();
    int rv = gnutls_certificate_allocate_credentials(&t->cred);
    if (rv < 0) return Error::Format("gnutls credentials: {}", gnutls_strerror(rv));
    gnutls_datum_t der{const_cast<unsigned char*>(root_der.data()),
                       static_cast<unsigned int>(root_der.size())};
    if ((rv = gnutls_certificate_set_x509_trust_mem(t->cred, &der, GNUTLS_X509_FMT_DER)) < 0) {
      return Error::Format("gnutls trust: {}", gnutls_strerror(rv));
    }
    cache.emplace_back(root_der, t);
    if (cache.size() > kKeep) cache.pop_front();
    return t;
  }
};

namespace {

// TLS 1.3 session tickets the servers handed out, each kept for one later
// dial to the same server address, server name and trusted root: that dial
// resumes (no certificate signature to make or check) instead of a full
// handshake. A server that hands out none, or that no longer takes a ticket,
// gets a full handshake with the certificate checked as always. Tickets live
// in memory only and the oldest go first.
//
// With a ticket the dial also sends its first stream bytes before the
// handshake is done (0-RTT), under the limits the server announced on the
// connection that brought the ticket.
struct Ticket {
  std::vector<std::uint8_t> data;
  std::uint64_t max_streams_bidi = 0, max_stream_data_bidi_local = 0,
                max_stream_data_bidi_remote = 0, max_data = 0, active_cid_limit = 0;

  void Remember(const ngtcp2_transport_params& p) {
    max_streams_bidi = p.initial_max_streams_bidi;
    max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
    max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
    max_data = p.initial_max_data;
    active_cid_limit = p.active_connection_id_limit;
  }
  ngtcp2_transport_params Params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = max_streams_bidi;
    p.initial_max_streams_uni = 0;
    p.initial_max_stream_data_bidi_local = max_stream_data_bidi_local;
    p.initial_max_stream_data_bidi_remote = max_stream_data_bidi_remote;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = max_data;
    p.active_connection_id_limit = active_cid_limit;
    p.max_datagram_frame_size = 0;
    return p;
  }
};

class TicketCache {
 public:
  static TicketCache& Get() {
    static TicketCache c;
    return c;
  }
  std::optional<Ticket> Take(const std::string& key) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->first == key) {
        auto ticket = std::move(it->second);
        entries_.erase(std::next(it).base());
        return ticket;
      }
    }
    return std::nullopt;
  }
  void Put(const std::string& key, Ticket ticket) {
    std::lock_guard lk(mu_);
    entries_.emplace_back(key, std::move(ticket));
    if (entries_.size() > kMaxTickets) entries_.pop_front();
  }

 private:
  static constexpr std::size_t kMaxTickets = 64;
  std::mutex mu_;
  std::deque<std::pair<std::string, Ticket>> entries_;
};

}  // namespace

namespace {

// Full-size chunks go back to a small stock of the thread instead of the
// heap: a bulk stream takes and frees them at packet rate, and the heap
// handing their pages back to the system only to fault them in again
// cost more than the copying into them.
class ChunkStock {
 public:
  static std::uint8_t* Take(std::size_t cap) {
    auto& free = Free();
    if (cap != kMaxChunk || free.empty()) return new std::uint8_t[cap];
    std::uint8_t* p = free.back().release();
    free.pop_back();
    return p;
  }
  static void Give(std::uint8_t* p, std::size_t cap) {
    auto& free = Free();
    if (cap == kMaxChunk && free.size() < kKeep) {
      free.emplace_back(p);
    } else {
      delete[] p;
    }
  }

 private:
  static constexpr std::size_t kKeep = 32;  // 2 MiB a thread at most
  static std::vector<std::unique_ptr<std::uint8_t[]>>& Free() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> free;
    return free;
  }
};

}  // namespace

struct Engine::Chunk {
  explicit Chunk(std::size_t capacity) : data(ChunkStock::Take(capacity)), cap(capacity) {}
  // A block allocated with new[] elsewhere, `length` bytes of it in use.
  Chunk(std::unique_ptr<std::uint8_t[]> block, std::size_t capacity, std::size_t length)
      : data(block.release()), cap(capacity), len(length) {}
  Chunk(Chunk&& o) noexcept
      : data(std::exchange(o.data, nullptr)), cap(o.cap), len(o.len), pos(o.pos) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() {
    if (data) ChunkStock::Give(data, cap);
  }
  std::uint8_t* data;
  std::size_t cap;
  std::size_t len = 0;
  std::size_t pos = 0;  // received chunks: bytes already read
};

struct Engine::ConnRef {
  // GnuTLS stores only a pointer to this, so it sits on the heap and must outlive the session.
  ngtcp2_crypto_conn_ref ref;
};

// ngtcp2's callbacks, each forwarding to the engine in user_data.
struct Engine::Callbacks {
  static Engine* E(void* ud) { return static_cast<Engine*>(ud); }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                            size_t len, void* ud, void*) {
    Engine* e = E(ud);
    if (sid != e->stream_id_) return 0;  // no other stream is allowed
    e->AppendReceived(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) e->fin_received_ = true;
    e->Wake(e->read_cv_);
    return 0;
  }

  static int StreamOpen(ngtcp2_conn*, int64_t sid, void* ud) {
    Engine* e = E(ud);
    if (e->server_ && e->stream_id_ < 0 && ngtcp2_is_bidi_stream(sid)) {
      e->stream_id_ = sid;
      // The session starts now; its first answer goes with this flush.
      e->woken_ = true;
      if (e->hooks_.on_stream) e->hooks_.on_stream();
    }
    return 0;
  }

  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len,
                                   void* ud, void*) {
    Engine* e = E(ud);
    // The range ends at offset + len, so offset 4096 with length 1000 means everything below 5096
    // has arrived. ngtcp2 reports these ranges in order, without holes.
    if (sid == e->stream_id_) e->OnAcked(offset + len);
    return 0;
  }

  static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
    Engine* e = E(ud);
    if (sid != e->stream_id_) return 0;
    // After a FIN the reader should drain its data and see a normal end, and a reset has already
    // stored its own error. Only a close with neither counts as a cancellation here.
    if (!e->fin_received_ && !e->stream_error_) {
      e->stream_error_ = Error::Format("stream {} canceled by remote with error code {}", sid, code);
    }
    e->WakeAll();
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
    Engine* e = E(ud);
    if (sid != e->stream_id_) return 0;
    // Does not discard received data: Read hands out what is buffered before it looks at this
    // error.
    e->stream_error_ = Error::Format("stream {} canceled by remote with error code {}", sid, code);
    e->WakeAll();
    return 0;
  }

  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
    Engine* e = E(ud);
    // Lets the next Flush offer stream data again after the peer has raised its limit.
    if (sid == e->stream_id_) e->stream_blocked_ = false;
    return 0;
  }

  static int ExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) {
    E(ud)->Wake(E(ud)->handshake_cv_);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn* conn, void* ud) {
    Engine* e = E(ud);
    e->handshake_done_ = true;
    if (e->session_ && (e->server_ || e->early_data_)) {
      e->early_accepted_ = (gnutls_session_get_flags(e->session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    }
    if (!e->server_ && e->early_data_ && !e->early_accepted_ && !e->ResendEarlyData()) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Keep-alive stays below half of the negotiated idle time.
    Clock::duration idle = e->settings_.max_idle_timeout;
    if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
        p && p->max_idle_timeout > 0) {
      idle = std::min(idle, Clock::duration(std::chrono::duration_cast<Clock::duration>(
                                std::chrono::nanoseconds(p->max_idle_timeout))));
    }
    e->keep_alive_ = std::min(e->settings_.keep_alive, idle / 2);
    ngtcp2_conn_set_keep_alive_timeout(conn, Ns(e->keep_alive_));
    e->Wake(e->handshake_cv_);
    return 0;
  }

  // Once the TLS session is released (ReleaseTLS) all that could still
  // come is another session ticket; without one the next dial makes a full
  // handshake, so it is dropped.
  static int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                            const uint8_t* data, size_t len, void* ud) {
    if (!E(ud)->session_) return 0;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* ud) {
    Engine* e = E(ud);
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    if (e->hooks_.cid_tag >= 0 && cidlen > 0) cid->data[0] = static_cast<uint8_t>(e->hooks_.cid_tag);
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (e->server_) {
      std::string id = CidText(cid->data, cid->datalen);
      e->cids_.push_back(id);
      if (e->hooks_.add_cid) e->hooks_.add_cid(id);
    }
    return 0;
  }

  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Engine* e = E(ud);
    if (e->server_) {
      std::string id = CidText(cid->data, cid->datalen);
      std::erase(e->cids_, id);
      if (e->hooks_.remove_cid) e->hooks_.remove_cid(id);
    }
    return 0;
  }

  // Client: a session ticket arrived; the session data now holds it.
  static int TicketHook(gnutls_session_t session, unsigned htype, unsigned, unsigned incoming,
                        const gnutls_datum_t*) {
    if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || !incoming) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Engine* e = static_cast<Engine*>(ref->user_data);
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(session, &data) < 0) return 0;
    Ticket ticket;
    ticket.data.assign(data.data, data.data + data.size);
    gnutls_free(data.data);
    if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(e->conn_)) {
      ticket.Remember(*p);
    }
    TicketCache::Get().Put(e->ticket_key_, std::move(ticket));
    e->ticket_taken_ = true;
    return 0;
  }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    // Looks conn_ up at call time rather than storing it, because InitTLS sets up the reference
    // before the ngtcp2 connection exists.
    return static_cast<Engine*>(ref->user_data)->conn_;
  }
};

// Opens nothing yet. The engine must be owned by a shared_ptr before it is started, because
// timers, posted handlers and coroutines take weak or shared references to it.
Engine::Engine(const asio::any_io_executor& ex, QUICSettings settings)
    : ex_(ex),
      settings_(settings),
      timer_(ex),
      handshake_cv_(ex),
      read_cv_(ex),
      write_cv_(ex) {}

Engine::~Engine() {
  // Covers an engine destroyed without having been terminated. The ngtcp2 connection goes next,
  // before the TLS session whose handle it holds.
  Unregister();
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

Result<void> Engine::InitTLS(bool server, const certs::TLSClientConfig* tls,
                             gnutls_certificate_credentials_t cred,
                             const gnutls_datum_t* ticket_key, gnutls_anti_replay_t anti_replay) {
  // The client makes a key share for its first group only (X25519, which
  // the server takes); a server wanting another asks for it again. A
  // server's ticket is made by the first flush after the handshake (Flush),
  // not as the handshake ends: by then the session has read what came with
  // the client's Finished and started on it.
  const bool early = !server || (ticket_key && anti_replay);
  int rv = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) |
                                      (early ? GNUTLS_ENABLE_EARLY_DATA : 0) |
                                      (server && ticket_key ? GNUTLS_NO_AUTO_SEND_TICKET : 0) |
                                      GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return Error::Format("gnutls_init: {}", gnutls_strerror(rv));
  auto prio = SharedPriority();
  if (!prio) return prio.error();
  if ((rv = gnutls_priority_set(session_, *prio)) < 0) {
    return Error::Format("gnutls priority: {}", gnutls_strerror(rv));
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
              : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return Error("ngtcp2 crypto: could not configure the TLS session");
  conn_ref_ = std::make_unique<ConnRef>();
  conn_ref_->ref.get_conn = &Callbacks::GetConn;
  conn_ref_->ref.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_->ref);
  if (server) {
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred);
    if (rv >= 0 && ticket_key) {
      rv = gnutls_session_ticket_enable_server(session_, ticket_key);
      ticket_due_ = true;
    }
    if (rv >= 0 && early) {
      // QUIC bounds early data by its flow control, never by TLS.
      rv = gnutls_record_set_max_early_data_size(session_, 0xffffffffu);
      gnutls_anti_replay_enable(session_, anti_replay);
    }
  } else {
    // The built-in certificate is the only trusted root.
    auto trust = Trust::For(tls->root_der);
    if (!trust) return trust.error();
    trust_ = std::move(*trust);
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, trust_->cred);
    if (rv >= 0) {
      rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls->server_name.data(),
                                  tls->server_name.size());
    }
    // GnuTLS keeps the pointer, and a resumed dial returns before the
    // handshake, which may yet check the certificate, is done.
    verify_name_ = tls->server_name;
    if (rv >= 0) gnutls_session_set_verify_cert(session_, verify_name_.c_str(), 0);
    // Tickets belong to the server and to what this dial trusts.
    ticket_key_ = remote_text_ + '\n' + tls->server_name + '\n' +
                  std::string(tls->root_der.begin(), tls->root_der.end());
    if (rv >= 0) {
      gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                         GNUTLS_HOOK_POST, &Callbacks::TicketHook);
    }
  }
  if (rv < 0) return Error::Format("gnutls: {}", gnutls_strerror(rv));
  return Ok();
}

namespace {

// The client engines of this process by server address. A port
// unreachable means no socket holds that port any more, so the server
// process, and with it the state of every connection to it, is gone;
// connections with nothing in flight would otherwise only learn that
// from their keep-alive or idle limit.
struct ClientRegistry {
  // Client engines may run on different threads, so the map needs its own lock. Its weak pointers
  // keep no engine alive.
  std::mutex mu;
  std::multimap<udp::endpoint, std::weak_ptr<Engine>> engines;
};

ClientRegistry& Clients() {
  static ClientRegistry r;
  return r;
}

void FillCommon(ngtcp2_callbacks& cb) {
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

}  // namespace

// Settings common to both sides: idle limit, handshake limit, path-MTU
// discovery on, no datagrams, one bidirectional stream.
#define TORVA_QUIC_SETTINGS(settings, params)                                         \
  ngtcp2_settings settings;                                                            \
  ngtcp2_settings_default(&settings);                                                  \
  settings.initial_ts = Now();                                                         \
  settings.handshake_timeout = Ns(settings_.handshake_timeout);                        \
  settings.no_pmtud = 0;                                                               \
  settings.max_window = 4 * settings_.max_stream_window;                               \
  settings.max_stream_window = settings_.max_stream_window;                            \
  settings.rand_ctx.native_handle = nullptr;                                           \
  ngtcp2_transport_params params;                                                      \
  ngtcp2_transport_params_default(&params);                                            \
  params.initial_max_stream_data_bidi_local = settings_.stream_window;                 \
  params.initial_max_stream_data_bidi_remote = settings_.stream_window;                \
  params.initial_max_stream_data_uni = 0;                                              \
  params.initial_max_data = 4 * settings_.stream_window;                               \
  params.initial_max_streams_uni = 0;                                                  \
  params.max_idle_timeout = Ns(settings_.max_idle_timeout);                            \
  params.max_datagram_frame_size = 0;

Result<void> Engine::StartClient(const udp::endpoint& remote, const certs::TLSClientConfig& tls) {
  server_ = false;
  remote_ = remote;
  error_code ec;
  socket_ = std::make_unique<udp::socket>(ex_);
  socket_->open(remote.protocol(), ec);
  if (ec) return Error::FromCode(ec);
  // Buffer sizes are a wish the system may cap.
  socket_->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  ec = {};
  socket_->connect(remote, ec);
  if (!ec) socket_->non_blocking(true, ec);
  if (ec) return Error::FromCode(ec);
  (void)EnableGro(socket_->native_handle());
  local_ = socket_->local_endpoint(ec);
  local_text_ = EndpointText(local_);
  remote_text_ = EndpointText(remote_);
  send_ = [this](const udp::endpoint&, const std::uint8_t* data, std::size_t len,
                 std::size_t segment) {
    // The refusal may surface on a send rather than a receive; either way
    // the server's port is closed. Ending here would pull the connection
    // out from under the flush that is sending, so it ends just after.
    if (sender_.Send(socket_->native_handle(), nullptr, data, len, segment) ==
        asio::error::connection_refused) {
      asio::post(ex_, [w = weak_from_this()] {
        if (auto self = w.lock()) self->PortClosed();
      });
    }
  };

  if (auto r = InitTLS(false, &tls, nullptr, nullptr, nullptr); !r) return r;

  ngtcp2_callbacks cb{};
  FillCommon(cb);
  cb.recv_crypto_data = &Callbacks::RecvCryptoData;
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.recv_stream_data = &Callbacks::RecvStreamData;
  cb.acked_stream_data_offset = &Callbacks::AckedStreamDataOffset;
  cb.stream_close = &Callbacks::StreamClose;
  cb.stream_reset = &Callbacks::StreamReset;
  cb.extend_max_stream_data = &Callbacks::ExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = &Callbacks::ExtendMaxLocalStreamsBidi;
  cb.handshake_completed = &Callbacks::HandshakeCompleted;
  cb.rand = &Callbacks::Rand;
  cb.get_new_connection_id = &Callbacks::GetNewConnectionId;
  cb.remove_connection_id = &Callbacks::RemoveConnectionId;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  TORVA_QUIC_SETTINGS(settings, params)
  params.initial_max_streams_bidi = 0;  // the server opens no streams

  ngtcp2_path path{Addr(local_), Addr(remote_), nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return LibError("ngtcp2_conn_client_new", rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (auto ticket = TicketCache::Get().Take(ticket_key_)) {
    // A ticket the library cannot use only means a full handshake.
    if (gnutls_session_set_data(session_, ticket->data.data(), ticket->data.size()) == 0 &&
        ticket->max_streams_bidi > 0) {
      const ngtcp2_transport_params early = ticket->Params();
      ngtcp2_conn_set_early_remote_transport_params(conn_, &early);
      early_data_ = true;
    }
  }

  asio::co_spawn(ex_, ClientReceiveLoop(shared_from_this()), asio::detached);
  {
    auto& reg = Clients();
    std::lock_guard lk(reg.mu);
    reg.engines.emplace(remote_, weak_from_this());
    registered_ = true;
  }
  if (early_data_) {
    // The first stream bytes, written right after the dial returns, go
    // out in the ClientHello's datagram.
    ScheduleFlush();
  } else {
    Flush();
  }
  return Ok();
}

Result<void> Engine::StartServer(const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                                 const udp::endpoint& remote, gnutls_certificate_credentials_t cred,
                                 const gnutls_datum_t* ticket_key,
                                 gnutls_anti_replay_t anti_replay, SendFn send, Hooks hooks) {
  server_ = true;
  local_ = local;
  remote_ = remote;
  local_text_ = EndpointText(local_);
  remote_text_ = EndpointText(remote_);
  send_ = std::move(send);
  hooks_ = std::move(hooks);
  if (auto r = InitTLS(true, nullptr, cred, ticket_key, anti_replay); !r) return r;

  ngtcp2_callbacks cb{};
  FillCommon(cb);
  cb.recv_crypto_data = &Callbacks::RecvCryptoData;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_stream_data = &Callbacks::RecvStreamData;
  cb.stream_open = &Callbacks::StreamOpen;
  cb.acked_stream_data_offset = &Callbacks::AckedStreamDataOffset;
  cb.stream_close = &Callbacks::StreamClose;
  cb.stream_reset = &Callbacks::StreamReset;
  cb.extend_max_stream_data = &Callbacks::ExtendMaxStreamData;
  cb.handshake_completed = &Callbacks::HandshakeCompleted;
  cb.rand = &Callbacks::Rand;
  cb.get_new_connection_id = &Callbacks::GetNewConnectionId;
  cb.remove_connection_id = &Callbacks::RemoveConnectionId;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  if (hooks_.cid_tag >= 0) scid.data[0] = static_cast<std::uint8_t>(hooks_.cid_tag);
  TORVA_QUIC_SETTINGS(settings, params)
  params.initial_max_streams_bidi = 1;  // one tunnel per connection
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_path path{Addr(local_), Addr(remote_), nullptr};
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return LibError("ngtcp2_conn_server_new", rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  for (const std::string& id :
       {CidText(scid.data, scid.datalen), CidText(hd.dcid.data, hd.dcid.datalen)}) {
    cids_.push_back(id);
    if (hooks_.add_cid) hooks_.add_cid(id);
  }
  return Ok();
}

#undef TORVA_QUIC_SETTINGS

asio::awaitable<void> Engine::ClientReceiveLoop(std::shared_ptr<Engine> self) {
  for (;;) {
    auto [ec] = co_await socket_->async_wait(udp::socket::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec || terminated_) co_return;
    // Take what is waiting (up to kRxBudget datagrams), then answer once.
    std::uint8_t* buf = RxBuffer();
    std::size_t datagrams = 0;
    while (datagrams < kRxBudget && !terminated_) {
      error_code rec;
      std::size_t segment = 0;
      const std::size_t n =
          ReceiveBatch(socket_->native_handle(), buf, kBatchBytes, nullptr, segment, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::connection_refused) {
        // The socket is connected to the server, so an ICMP port
        // unreachable means nothing listens there any more: waiting for
        // the idle limit would only hold every stream open for nothing.
        PortClosed();
        co_return;
      }
      // Other errors (an unreachable host or network, no buffers) are
      // taken off the socket by the read: retry on the next wake-up, and
      // QUIC's own timers decide whether the path is gone.
      if (rec) break;
      if (n == 0) ++datagrams;
      // The datagrams of one receive arrived together: one clock reading.
      const TimePoint at = Clock::now();
      for (std::size_t off = 0; off < n && !terminated_; off += segment, ++datagrams) {
        OnPacket(buf + off, std::min(segment, n - off), remote_, false, at);
      }
    }
    if (terminated_) co_return;
    // Answers leave once the coroutines these packets woke have had their
    // turn, so what they write shares the packets with the acknowledgements.
    ScheduleFlush();
  }
}

void Engine::OnPacket(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                      bool flush, TimePoint at) {
  if (terminated_ || !conn_) return;
  udp::endpoint remote = from;
  ngtcp2_path path{Addr(local_), Addr(remote), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len,
                                      at == TimePoint{} ? Now() : Ts(at));
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      Fail(PeerCloseError());
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      Fail(Error("connection dropped"));
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      Error e = LocalTLSError(rv);
      SendClose(rv, 0, "", false);
      Fail(std::move(e));
    } else {
      SendClose(rv, 0, "", false);
      Fail(Error::Format("{} (local)", ngtcp2_strerror(rv)));
    }
    return;
  }
  // Not from the handshake callback: TLS is still running there.
  if (session_ && handshake_done_ && ((server_ && !ticket_due_) || ticket_taken_)) ReleaseTLS();
  if (flush) Flush();
}

void Engine::ReleaseTLS() {
  // The keys live in ngtcp2 now. A server has written its session ticket
  // (ngtcp2 keeps a copy until it is acknowledged); a client keeps its
  // session until the server's ticket came, so a server that hands out
  // none leaves it in place. What the tests ask of it is kept.
  resumed_ = Resumed();
  if (server_) server_name_ = ServerNameSeen();
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(session_);
  session_ = nullptr;
  std::string().swap(ticket_key_);
}

bool Engine::ResendEarlyData() {
  // ngtcp2 drops the refused stream; its bytes are all still here, as
  // nothing of them was acknowledged.
  stream_id_ = -1;  // what ngtcp2 reports of the old stream is no news
  if (ngtcp2_conn_early_data_rejected(conn_) != 0) return false;
  std::int64_t sid = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0) return false;
  stream_id_ = sid;
  sent_ = acked_;
  cursor_ = 0;
  cursor_off_ = base_;
  fin_sent_ = false;
  stream_blocked_ = false;
  return true;
}

void Engine::Flush() {
  if (terminated_ || !conn_) return;
  if (ticket_due_ && handshake_done_ && session_) {
    // One ticket: a client spends one a dial. Without it the next dial
    // only makes a full handshake.
    ticket_due_ = false;
    (void)gnutls_session_ticket_send(session_, 1, 0);
    ReleaseTLS();
  }
  std::uint8_t* const buf = TxBuffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = 0;
  const std::size_t destlen =
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
  // Packets of one size go out together; a shorter one closes the batch.
  const std::size_t batch_max = std::clamp<std::size_t>(kMaxSendBatch / destlen, 1, kMaxSegments);
  std::size_t used = 0, segment = 0, count = 0;
  auto send_batch = [&] {
    if (used > 0) send_(remote_, buf, used, segment);
    used = segment = count = 0;
  };
  bool more = false;
  for (int i = 0; i < kMaxPacketsPerFlush; ++i) {
    std::int64_t sid = -1;
    ngtcp2_vec vecs[16];
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    const bool has_data = sent_ < end_;
    if (stream_id_ >= 0 && !stream_blocked_ && (has_data || (fin_queued_ && !fin_sent_))) {
      sid = stream_id_;
      // The chunk holding sent_ is kept between packets (cursor_), so
      // finding the unsent bytes walks no chunk twice; one packet's worth
      // of them is enough.
      while (cursor_ + 1 < chunks_.size() && cursor_off_ + chunks_[cursor_].len <= sent_) {
        cursor_off_ += chunks_[cursor_].len;
        ++cursor_;
      }
      std::uint64_t off = cursor_off_;
      std::size_t total = 0;
      for (std::size_t k = cursor_; k < chunks_.size() && nvecs < 16 && total < destlen; ++k) {
        const Chunk& c = chunks_[k];
        const std::uint64_t c_end = off + c.len;
        if (c_end > sent_) {
          const std::size_t skip = sent_ > off ? static_cast<std::size_t>(sent_ - off) : 0;
          vecs[nvecs].base = c.data + skip;
          vecs[nvecs].len = c.len - skip;
          total += vecs[nvecs].len;
          ++nvecs;
        }
        off = c_end;
      }
      // The FIN goes with the last byte only: ngtcp2 takes the bytes
      // offered as all the stream has left.
      if (fin_queued_ && sent_ + total == end_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    if (used + destlen > kBatchBytes) send_batch();
    // Each batch's own send time: one reading for a whole flush made the
    // later packets look sent early, so their RTT samples grew by the time
    // the flush took, and the smoothed RTT, which sets the loss timers and
    // how far the congestion window grows, ran at several times the minimum.
    if (count == 0) ts = Now();
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + used, destlen,
                                                     &ndatalen, flags, sid, nvecs ? vecs : nullptr,
                                                     nvecs, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        stream_blocked_ = true;
        continue;
      }
      SendClose(static_cast<int>(n), 0, "", false);
      Fail(Error::Format("{} (local)", ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    if (ndatalen >= 0 && sid >= 0) {
      sent_ += static_cast<std::uint64_t>(ndatalen);
      if (fin_queued_ && sent_ == end_) fin_sent_ = true;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (count > 0 && len > segment) {
      // Larger than the batch's datagrams: it starts the next batch.
      const std::size_t at = used;
      send_batch();
      std::memmove(buf, buf + at, len);
    }
    if (count == 0) segment = len;
    used += len;
    ++count;
    if (len < segment || count == batch_max) send_batch();
    if (i + 1 == kMaxPacketsPerFlush) more = true;
  }
  send_batch();
  // Writers wait for room, which only acknowledgements make (OnAcked).
  UpdateTimer();
  if (more) {
    asio::post(ex_, [w = weak_from_this()] {
      if (auto self = w.lock()) self->Flush();
    });
  }
}

void Engine::ScheduleFlush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  PostFlush();
}

void Engine::PostFlush() {
  asio::post(ex_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    // A coroutine woken by what came in has not had its turn yet: what it
    // writes (an auth reply, the next frame) leaves with the ACKs instead
    // of a datagram of its own one step later.
    if (self->woken_ && self->flush_deferrals_ < kMaxFlushDeferrals && !self->terminated_) {
      ++self->flush_deferrals_;
      self->PostFlush();
      return;
    }
    self->flush_posted_ = false;
    self->woken_ = false;
    self->flush_deferrals_ = 0;
    self->Flush();
  });
}

void Engine::Wake(asio::steady_timer& cv) {
  if (cv.cancel() > 0) woken_ = true;
}

void Engine::UpdateTimer() {
  if (terminated_ || !conn_) return;
  // The expiry moves with nearly every packet, mostly later. Re-arming
  // each time would cost a cancelled wait per packet, so an armed timer
  // that fires no later than needed stays; firing early only re-checks.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 reports this value when it has no deadline pending.
  if (expiry == UINT64_MAX) return;
  const TimePoint at = FromTs(expiry);
  // A timer armed for 100 ms stays when the expiry moves to 130 ms, but is set again when it moves
  // to 60 ms. An empty timer_at_ means that none is armed.
  if (timer_at_ != TimePoint{} && timer_at_ <= at) return;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([w = weak_from_this(), at](error_code ec) {
    if (ec) return;
    auto self = w.lock();
    // A handler already queued when the timer was set again can no longer be cancelled; comparing
    // times makes it do nothing.
    if (!self || self->timer_at_ != at) return;
    // Cleared first, because the flush in OnTimer calls UpdateTimer, which would otherwise take
    // this spent timer for an armed one.
    self->timer_at_ = TimePoint{};
    self->OnTimer();
  });
}

void Engine::OnTimer() {
  if (terminated_ || !conn_) return;
  // Harmless when called early: ngtcp2 acts only on deadlines that have passed, and the Flush
  // below arms the timer for the next one.
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  // QUIC ends an idle connection silently, so no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Fail(Error("timeout: no recent network activity", asio::error::timed_out));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Fail(Error("timeout: handshake did not complete in time", asio::error::timed_out));
    return;
  }
  if (rv != 0) {
    SendClose(rv, 0, "", false);
    Fail(Error::Format("{} (local)", ngtcp2_strerror(rv)));
    return;
  }
  Flush();
}

// Sends a single close packet, with no retry if it is lost or cannot be written. With app true the
// code and reason come from the caller; otherwise liberr is translated into a transport error, and
// a TLS failure carries its alert.
void Engine::SendClose(int liberr, std::uint64_t app_code, const std::string& reason, bool app) {
  if (!conn_ || terminated_) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (app) {
    ngtcp2_connection_close_error_set_application_error(
        &cc, app_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  }
  std::uint8_t* const buf = TxBuffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, buf,
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kBatchBytes), &cc,
      Now());
  if (n > 0) send_(remote_, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

Error Engine::PeerCloseError() const {
  ngtcp2_connection_close_error ccv;
  ngtcp2_connection_close_error_default(&ccv);
  ngtcp2_conn_get_connection_close_error(conn_, &ccv);
  const ngtcp2_connection_close_error* cc = &ccv;
  std::string reason;
  if (cc && cc->reason) reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
  // An application close carries a code chosen by the program at the other end, a transport close
  // one defined by QUIC. The two number spaces overlap, so the text has to say which it is.
  if (cc && cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return Error::Format("Application error 0x{:x} (remote): {}", cc->error_code, reason);
  }
  const std::uint64_t code = cc ? cc->error_code : 0;
  if (reason.empty()) return Error::Format("transport error 0x{:x} (remote)", code);
  return Error::Format("transport error 0x{:x} (remote): {}", code, reason);
}

Error Engine::LocalTLSError(int rv) const {
  const unsigned alert = ngtcp2_conn_get_tls_alert(conn_);
  std::string why = "handshake failure";
  unsigned status = 0;
  // Only a client checks the other side's certificate here, so only there can the status explain
  // the failure.
  if (session_ && !server_ && (status = gnutls_session_get_verify_cert_status(session_)) != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      why = fmt::format("certificate verification failed: {}",
                        std::string(reinterpret_cast<const char*>(out.data), out.size));
      gnutls_free(out.data);
    }
  }
  // QUIC reports a TLS alert as 0x100 plus its number, so alert 48, an unknown CA, reads as 0x130.
  return Error::Format("CRYPTO_ERROR 0x{:x} (local): tls: {}", 0x100 + alert, why);
}

void Engine::Unregister() {
  // Terminate and the destructor both come here; the flag makes the second call do nothing. Server
  // engines never set it.
  if (!registered_) return;
  registered_ = false;
  auto& reg = Clients();
  std::lock_guard lk(reg.mu);
  auto [it, end] = reg.engines.equal_range(remote_);
  while (it != end) {
    // Ours, by owner (this may run in the destructor), or one long gone.
    const bool ours = !it->second.owner_before(weak_from_this()) &&
                      !weak_from_this().owner_before(it->second);
    it = ours || it->second.expired() ? reg.engines.erase(it) : std::next(it);
  }
}

void Engine::PortClosed() {
  // Comes before the lock below is taken, because Fail ends in Unregister, which takes the same
  // lock. It also removes this engine from the list copied next.
  Fail(Error::FromCode(asio::error::connection_refused));
  std::vector<std::weak_ptr<Engine>> others;
  {
    auto& reg = Clients();
    std::lock_guard lk(reg.mu);
    auto [it, end] = reg.engines.equal_range(remote_);
    for (; it != end; ++it) others.push_back(it->second);
  }
  // Done outside the lock: if e turns out to be the last owner, its destructor runs here and needs
  // the registry lock itself.
  for (auto& w : others) {
    auto e = w.lock();
    if (!e) continue;
    // Each engine's state belongs to its own executor.
    asio::post(e->ex_, [w] {
      // Calls Fail and not PortClosed, so the notice does not spread again from every engine it
      // reaches.
      if (auto self = w.lock()) self->Fail(Error::FromCode(asio::error::connection_refused));
    });
  }
}

void Engine::Fail(Error e) {
  // The first cause is kept; later failures are mostly its consequences.
  if (!error_) error_ = std::move(e);
  Terminate();
}

void Engine::Terminate() {
  if (terminated_) return;
  // Set before anything else, so that a hook or callback that leads back here returns at once.
  terminated_ = true;
  Unregister();
  // Woken coroutines take error_ as the sign that the connection has ended, so it must be set
  // before WakeAll.
  if (!error_) error_ = Error("connection closed");
  timer_.cancel();
  if (socket_) {
    error_code ec;
    // Fails the wait in ClientReceiveLoop, which then gives up its reference to the engine.
    socket_->close(ec);
  }
  if (server_) {
    for (const std::string& id : cids_) {
      if (hooks_.remove_cid) hooks_.remove_cid(id);
    }
    cids_.clear();
  }
  WakeAll();
  if (hooks_.on_end) {
    // Moved to a local so that it can run only once. It is called last because it may drop the
    // engine's final owner.
    auto end = std::move(hooks_.on_end);
    hooks_.on_end = nullptr;
    end();
  }
}

void Engine::WakeAll() {
  // Cancelling only wakes the waiters. Each runs later, finds the new state in its own loop and
  // decides what to return.
  handshake_cv_.cancel();
  read_cv_.cancel();
  write_cv_.cancel();
}

std::uint32_t Engine::NegotiatedVersion() const {
  return conn_ ? ngtcp2_conn_get_negotiated_version(conn_) : 0;
}

bool Engine::Resumed() const {
  return session_ ? gnutls_session_is_resumed(session_) != 0 : resumed_;
}

std::string Engine::ServerNameSeen() const {
  if (!session_) return server_name_;
  char name[256];
  std::size_t len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(session_, name, &len, &type, 0) < 0) return {};
  return std::string(name, len);
}

asio::awaitable<bool> Engine::Wait(asio::steady_timer& cv, TimePoint deadline) {
  woken_ = false;  // had its turn and wrote nothing: a posted flush need not wait
  cv.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
  auto [ec] = co_await cv.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;  // expired: the deadline passed
}

namespace {

// The awaiting coroutine was cancelled (e.g. by a parallel group).
asio::awaitable<bool> Cancelled() {
  // Wait turns a cancelled timer into an ordinary wake-up, so only this state tells a cancelled
  // coroutine from one that was merely woken.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

Error Canceled() { return Error::FromCode(asio::error::operation_aborted); }

}  // namespace

asio::awaitable<Result<void>> Engine::WaitHandshake(TimePoint deadline) {
  // Keeps the engine alive while the coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  while (!handshake_done_) {
    if (error_) co_return *error_;
    if (deadline != TimePoint{} && Clock::now() >= deadline) {
      co_return Error("context deadline exceeded", asio::error::timed_out);
    }
    co_await Wait(handshake_cv_, deadline);
    if (co_await Cancelled()) co_return Canceled();
  }
  co_return Ok();
}

asio::awaitable<Result<void>> Engine::OpenStream(TimePoint deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (error_) co_return *error_;
    std::int64_t sid = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
    if (rv == 0) {
      stream_id_ = sid;
      co_return Ok();
    }
    // The server's stream limit arrives during the handshake, and until then opening is refused
    // with this code. That case waits and tries again; any other code is final.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return LibError("open stream", rv);
    if (deadline != TimePoint{} && Clock::now() >= deadline) {
      co_return Error("context deadline exceeded", asio::error::timed_out);
    }
    co_await Wait(handshake_cv_, deadline);
    if (co_await Cancelled()) co_return Canceled();
  }
}

asio::awaitable<Result<std::size_t>> Engine::Read(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  for (;;) {
    if (received_ > 0) {
      auto* out = static_cast<std::uint8_t*>(buf.data());
      std::size_t n = 0;
      while (n < buf.size() && !recvq_.empty()) {
        Chunk& c = recvq_.front();
        const std::size_t k = std::min(buf.size() - n, c.len - c.pos);
        std::memcpy(out + n, c.data + c.pos, k);
        c.pos += k;
        n += k;
        if (c.pos == c.len) recvq_.pop_front();
      }
      received_ -= n;
      if (conn_ && !terminated_ && n > 0) {
        // Consumed bytes reopen the peer's flow-control windows; the update
        // leaves with the next flush, which reads in a row share.
        ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        ScheduleFlush();
      }
      co_return n;
    }
    if (fin_received_) co_return Error::Eof();
    if (stream_error_) co_return *stream_error_;
    if (error_) co_return *error_;
    if (read_deadline_ != TimePoint{} && Clock::now() >= read_deadline_) co_return Error::Timeout();
    co_await Wait(read_cv_, read_deadline_);
    if (co_await Cancelled()) co_return Canceled();
  }
}

asio::awaitable<Result<std::size_t>> Engine::WaitSendRoom() {
  std::size_t room = 0;
  while (room == 0) {
    if (error_) co_return *error_;
    if (stream_error_) co_return *stream_error_;
    if (fin_queued_) co_return Error::Format("write on closed stream {}", stream_id_);
    if (settings_.send_buffer > Buffered()) {
      room = settings_.send_buffer - Buffered();
    } else if (write_deadline_ != TimePoint{} && Clock::now() >= write_deadline_) {
      co_return Error::Timeout();
    } else {
      co_await Wait(write_cv_, write_deadline_);
      if (co_await Cancelled()) co_return Canceled();
    }
  }
  co_return room;
}

asio::awaitable<Result<std::size_t>> Engine::Write(asio::const_buffer buf) {
  auto self = shared_from_this();
  const auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    auto room = co_await WaitSendRoom();
    if (!room) co_return room.error();
    std::size_t take = std::min(*room, buf.size() - done);
    while (take > 0) {
      if (chunks_.empty() || chunks_.back().len == chunks_.back().cap) {
        chunks_.emplace_back(ChunkCapacity(std::max<std::size_t>(take, Buffered())));
      }
      Chunk& c = chunks_.back();
      const std::size_t n = std::min(take, c.cap - c.len);
      std::memcpy(c.data + c.len, p + done, n);
      c.len += n;
      end_ += n;
      done += n;
      take -= n;
    }
    FlushQueued();
  }
  co_return done;
}

void Engine::FlushQueued() {
  // Writes in a row (a frame's length and its payload) leave together, and
  // with the ACKs of what woke the writing coroutine.
  woken_ = false;
  ScheduleFlush();
}

asio::awaitable<Result<std::size_t>> Engine::WriteOwned(std::unique_ptr<std::uint8_t[]> block,
                                                       std::size_t len) {
  auto self = shared_from_this();
  if (len == 0) co_return std::size_t{0};
  // Once there is any room the whole block goes in: the buffer overshoots
  // its bound by one block at most.
  auto room = co_await WaitSendRoom();
  if (!room) co_return room.error();
  // Its capacity is its length: no later write appends to it.
  chunks_.emplace_back(std::move(block), len, len);
  end_ += len;
  FlushQueued();
  co_return len;
}

asio::awaitable<Result<std::size_t>> Engine::WriteFromSocket(std::function<int()> handle,
                                                             std::size_t max) {
  auto self = shared_from_this();
  auto room = co_await WaitSendRoom();
  if (!room) co_return room.error();
  // Asked only now: the source may have been closed while this waited.
  const int fd = handle();
  if (fd < 0) co_return Error("use of closed network connection");
  const std::size_t want = std::min(*room, max);
  // The free end of the last chunk, then new ones, filled by one receive.
  constexpr std::size_t kMaxVecs = 16;
  iovec iov[kMaxVecs];
  std::size_t nvecs = 0, offered = 0;
  const std::size_t had = chunks_.size();
  std::size_t first = had;
  if (!chunks_.empty() && chunks_.back().len < chunks_.back().cap) {
    Chunk& c = chunks_.back();
    first = had - 1;
    iov[nvecs++] = {c.data + c.len, std::min(want, c.cap - c.len)};
    offered = iov[0].iov_len;
  }
  while (offered < want && nvecs < kMaxVecs) {
    Chunk& c = chunks_.emplace_back(ChunkCapacity(std::max(want - offered, Buffered() + offered)));
    const std::size_t l = std::min(want - offered, c.cap);
    iov[nvecs++] = {c.data, l};
    offered += l;
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = nvecs;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &m, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  std::size_t left = got > 0 ? static_cast<std::size_t>(got) : 0;
  for (std::size_t i = 0; i < nvecs; ++i) {
    const std::size_t k = std::min(left, iov[i].iov_len);
    chunks_[first + i].len += k;
    left -= k;
  }
  while (chunks_.size() > had && chunks_.back().len == 0) chunks_.pop_back();
  if (got == 0) co_return Error::Eof();
  if (got < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) co_return std::size_t{0};
    co_return Error::FromCode(error_code(err, boost::system::system_category()));
  }
  end_ += static_cast<std::size_t>(got);
  FlushQueued();
  co_return static_cast<std::size_t>(got);
}

asio::awaitable<Result<void>> Engine::WaitReadable() {
  auto self = shared_from_this();
  for (;;) {
    if (received_ > 0 || fin_received_) co_return Ok();
    if (stream_error_) co_return *stream_error_;
    if (error_) co_return *error_;
    if (read_deadline_ != TimePoint{} && Clock::now() >= read_deadline_) co_return Error::Timeout();
    co_await Wait(read_cv_, read_deadline_);
    if (co_await Cancelled()) co_return Canceled();
  }
}

void Engine::AppendReceived(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (recvq_.empty() || recvq_.back().len == recvq_.back().cap) {
      recvq_.emplace_back(ChunkCapacity(std::max(len, received_)));
    }
    Chunk& c = recvq_.back();
    const std::size_t k = std::min(len, c.cap - c.len);
    std::memcpy(c.data + c.len, data, k);
    c.len += k;
    received_ += k;
    data += k;
    len -= k;
  }
}

void Engine::OnAcked(std::uint64_t upto) {
  if (upto <= acked_) return;
  acked_ = upto;
  if (acked_ == end_) {
    // Everything acknowledged: ngtcp2 points into none of it any more.
    chunks_.clear();
    base_ = acked_;
    cursor_ = 0;
    cursor_off_ = base_;
  }
  // Chunks wholly acknowledged are freed (never the one being filled).
  while (!chunks_.empty() && base_ + chunks_.front().len <= acked_ &&
         (chunks_.size() > 1 || chunks_.front().len == chunks_.front().cap)) {
    base_ += chunks_.front().len;
    chunks_.pop_front();
    if (cursor_ > 0) {
      --cursor_;
    } else {
      cursor_off_ = base_;
    }
  }
  write_cv_.cancel();
}

void Engine::SetReadDeadline(TimePoint t) {
  read_deadline_ = t;
  read_cv_.cancel();  // a waiting Read re-reads its deadline
}

void Engine::SetWriteDeadline(TimePoint t) {
  write_deadline_ = t;
  // The waiting Write goes round its loop and waits again under the new deadline.
  write_cv_.cancel();
}

Result<void> Engine::CloseWrite() {
  if (error_) return *error_;
  if (stream_id_ < 0) return Error("stream not available");
  // From here on Write fails, while Read goes on until the peer ends its side. The FIN follows the
  // bytes already buffered, and a second call sends no other.
  fin_queued_ = true;
  Flush();
  return Ok();
}

void Engine::Close(std::uint64_t app_code, std::string reason) {
  // May be called from any thread: the work runs on the engine's executor, at once if the caller
  // is already there. The captured reference keeps the engine alive until then.
  asio::dispatch(ex_, [self = shared_from_this(), app_code, reason = std::move(reason)]() mutable {
    if (self->closing_ || self->terminated_) return;
    self->closing_ = true;
    if (self->stream_id_ >= 0) self->fin_queued_ = true;
    self->Flush();
    asio::co_spawn(self->ex_, self->Linger(self, app_code, std::move(reason)), asio::detached);
  });
}

asio::awaitable<void> Engine::Linger(std::shared_ptr<Engine> self, std::uint64_t code,
                                     std::string reason) {
  // The stream's last bytes get their chance to arrive before the
  // connection goes; CONNECTION_CLOSE would cut their retransmission.
  const TimePoint until = Clock::now() + settings_.close_linger;
  // Ends when every byte is acknowledged, the connection dies or the time is up; OnAcked and
  // Terminate both cancel this timer to cut the wait short.
  while (!terminated_ && stream_id_ >= 0 && acked_ < end_ && Clock::now() < until) {
    co_await Wait(write_cv_, until);
  }
  // The connection ended by itself meanwhile, so its own error stands and no close is sent.
  if (terminated_) co_return;
  SendClose(0, code, reason, true);
  Fail(Error::Format("Application error 0x{:x} (local): {}", code, reason));
}

// Ends the connection at once, giving up bytes not yet delivered, where Close would wait for them.
// It touches the state directly, so call it on the engine's executor.
void Engine::Abort(std::uint64_t app_code, std::string reason) {
  if (terminated_) return;
  SendClose(0, app_code, reason, true);
  Fail(Error::Format("Application error 0x{:x} (local): {}", app_code, reason));
}

}  // namespace torva::transport::quic
