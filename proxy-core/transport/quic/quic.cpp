#include "transport/quic/quic.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <unordered_set>
#include <mutex>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "certs/certs.hpp"
#include "common/least_loaded.hpp"
#include "lookup/lookup.hpp"
#include "transport/address.hpp"

namespace torva::transport::quic {

namespace {

using boost::system::error_code;

std::string EndpointText(const udp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// The address's UDP endpoint; a host name goes to the system resolver.
asio::awaitable<Result<udp::endpoint>> ResolveUDP(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  error_code ec;
  const auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
    if (hp->port.empty() || *end != '\0' || port > 65535) {
      co_return Error::Format("address {}: invalid port", address);
    }
    co_return udp::endpoint(ip, static_cast<unsigned short>(port));
  }
  // On the lookup pool: a name that hangs holds up only this dial.
  lookup::Query query{hp->host, hp->port, lookup::SocketType::kDatagram};
  auto answer = co_await lookup::Lookup(std::move(query));
  if (answer.error) co_return Error::Format("lookup {}: {}", hp->host, answer.error.message());
  if (answer.endpoints.empty()) co_return Error::Format("lookup {}: no such host", hp->host);
  co_return udp::endpoint(answer.endpoints.front().address, answer.endpoints.front().port);
}

}  // namespace

// QUICConnection

QUICConnection::QUICConnection(std::shared_ptr<Engine> engine, std::string path,
                               QUICOptions options)
    : engine_(std::move(engine)),
      path_(std::move(path)),
      options_(options),
      lastActivity_(Clock::now()) {}

// Closing again after an explicit Close does no harm, because the engine's Close is idempotent.
QUICConnection::~QUICConnection() { (void)Close(); }

// The stream ID is -1 until a stream exists, and every operation that goes through this check
// fails instead of reaching the engine.
Result<void> QUICConnection::ensureStream() const {
  if (!engine_->HasStream()) return Error("stream not available");
  return Ok();
}

Result<void> QUICConnection::Close() {
  if (auto r = ensureStream(); !r) return r;
  engine_->Close(0, "connection closed");
  return Ok();
}

std::string QUICConnection::LocalAddr() const { return engine_->LocalAddr(); }

std::string QUICConnection::RemoteAddr() const { return engine_->RemoteAddr(); }

asio::awaitable<Result<std::size_t>> QUICConnection::Read(asio::mutable_buffer buf) {
  if (auto r = ensureStream(); !r) co_return r.error();
  // Counted from each call, so the limit is on one silent wait and not on the whole connection. It
  // replaces any deadline set earlier through the setters.
  engine_->SetReadDeadline(Clock::now() + options_.read_timeout);
  auto r = co_await engine_->Read(buf);
  // Failed and zero-byte reads do not count as activity.
  if (r && *r > 0) updateActivity();
  co_return r;
}

asio::awaitable<Result<void>> QUICConnection::WaitReadable() {
  if (auto r = ensureStream(); !r) co_return r.error();
  engine_->SetReadDeadline(Clock::now() + options_.read_timeout);
  co_return co_await engine_->WaitReadable();
}

asio::awaitable<Result<std::size_t>> QUICConnection::sending(
    asio::awaitable<Result<std::size_t>> write) {
  if (auto r = ensureStream(); !r) co_return r.error();
  engine_->SetWriteDeadline(Clock::now() + options_.write_timeout);
  auto r = co_await std::move(write);
  if (r && *r > 0) updateActivity();
  co_return r;
}

asio::awaitable<Result<std::size_t>> QUICConnection::Write(asio::const_buffer buf) {
  return sending(engine_->Write(buf));
}

asio::awaitable<Result<std::size_t>> QUICConnection::WriteOwned(
    std::unique_ptr<std::uint8_t[]> block, std::size_t len) {
  return sending(engine_->WriteOwned(std::move(block), len));
}

asio::awaitable<Result<std::size_t>> QUICConnection::WriteFromSocket(std::function<int()> handle,
                                                                    std::size_t max) {
  return sending(engine_->WriteFromSocket(std::move(handle), max));
}

Result<void> QUICConnection::SetDeadline(TimePoint t) {
  if (auto r = ensureStream(); !r) return r;
  engine_->SetReadDeadline(t);
  engine_->SetWriteDeadline(t);
  return Ok();
}

Result<void> QUICConnection::SetReadDeadline(TimePoint t) {
  if (auto r = ensureStream(); !r) return r;
  engine_->SetReadDeadline(t);
  return Ok();
}

Result<void> QUICConnection::SetWriteDeadline(TimePoint t) {
  if (auto r = ensureStream(); !r) return r;
  engine_->SetWriteDeadline(t);
  return Ok();
}

// The lock allows a call from a thread other than the one that runs Read and Write.
TimePoint QUICConnection::LastActivity() const {
  std::lock_guard lk(mu_);
  return lastActivity_;
}

void QUICConnection::updateActivity() {
  std::lock_guard lk(mu_);
  lastActivity_ = Clock::now();
}

Result<void> QUICServerConnection::CloseWrite() { return engine_->CloseWrite(); }

// QUICTransport

QUICTransport::QUICTransport(std::string path, QUICOptions options)
    : path_(std::move(path)),
      options_(options),
      tls_(std::make_shared<const TLS>(certs::GetTorvaClientTLSConfig(options.pinned_certificate))) {}

namespace {

// `tls` is shared: the transport may be gone before the dial ends.
asio::awaitable<Result<ConnectionPtr>> DialQUIC(DialContext ctx, std::string address,
                                                std::string path, QUICOptions options,
                                                std::shared_ptr<const Result<certs::TLSClientConfig>> tls) {
  if (!*tls) co_return Error::Wrap("failed to get TLS config: {}", tls->error());
  auto fail = [](const Error& e) { return Error::Wrap("failed to dial QUIC: {}", e); };

  auto remote = co_await ResolveUDP(address);
  if (!remote) co_return fail(remote.error());
  auto ex = co_await asio::this_coro::executor;
  auto engine = std::make_shared<Engine>(ex, options.settings);
  if (auto r = engine->StartClient(*remote, **tls); !r) {
    engine->Abort(0, "");
    co_return fail(r.error());
  }
  // Resuming, the stream's first bytes go with the handshake; otherwise
  // the handshake is waited for, so that its failure is the dial's.
  if (!engine->EarlyData()) {
    if (auto r = co_await engine->WaitHandshake(ctx.deadline); !r) {
      engine->Abort(0, "");
      co_return fail(r.error());
    }
  }
  if (auto r = co_await engine->OpenStream(ctx.deadline); !r) {
    engine->Abort(0, "failed to open stream");
    co_return Error::Wrap("failed to open stream: {}", r.error());
  }
  co_return ConnectionPtr(
      std::make_unique<QUICConnection>(std::move(engine), std::move(path), options));
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> QUICTransport::Dial(DialContext ctx, std::string address) {
  return DialQUIC(ctx, std::move(address), path_, options_, tls_);
}

// QUICListener

namespace {

// A connection ID's first byte names its shard, so up to this many.
constexpr std::size_t kMaxTaggedShards = 256;

// Asks the kernel to hand each packet to the socket that its connection ID
// names: the first byte of an ID the server handed out is the index of its
// shard, which is also its socket's place in the port's group (the order
// they were bound in). That byte follows the first of a short header, and
// the flags, version and ID length of a long one. A value past the last
// socket (a client's own first ID, mostly) the kernel places by its hash as
// before, and Route passes the packet on. False where the kernel refuses.
bool SteerByConnectionId(int fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),             // the header's first byte
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),  // a long header?
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),             // long: the ID's first byte
      BPF_STMT(BPF_RET | BPF_A, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),             // short: the ID's first byte
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

}  // namespace

struct QUICListener::Shard {
  Shard(const asio::any_io_executor& ex, std::size_t i)
      : strand(asio::make_strand(ex)), socket(strand), index(i) {}
  asio::any_io_executor strand;
  udp::socket socket;
  UdpSender sender;
  std::size_t index;
  Engine::SendFn send;  // through this shard's socket
  // Connection ID -> engine; an engine's entries go when it ends.
  std::unordered_map<std::string, std::shared_ptr<Engine>> engines;
  // The IDs that clients chose for their first packets, of connections this
  // socket handed to another shard, kept while a handshake may last.
  struct Handed {
    std::size_t shard;
    TimePoint until;
  };
  std::unordered_map<std::string, Handed> handed;
  std::size_t handed_since_sweep = 0;
  bool closed = false;
  // Connections placed on this shard and not yet ended (read by the other
  // shards when they place a new one).
  std::atomic<std::size_t> connections{0};
};

// The ClientHellos that brought early data within GnuTLS's window, so that
// a copy sent again (a replay) has its early data refused and makes a full
// exchange instead. Bounded: when full, early data is refused until older
// entries expire, which costs resumed clients a round trip, nothing more.
class ReplayCache {
 public:
  static int Add(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
    auto* c = static_cast<ReplayCache*>(ptr);
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    std::lock_guard lk(c->mu_);
    const std::time_t now = std::time(nullptr);
    while (!c->order_.empty() && c->order_.front().first < now) {
      c->seen_.erase(c->order_.front().second);
      c->order_.pop_front();
    }
    if (c->seen_.size() >= kMaxEntries || !c->seen_.insert(k).second) {
      return GNUTLS_E_DB_ENTRY_EXISTS;
    }
    c->order_.emplace_back(expires, std::move(k));
    return 0;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1 << 16;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<std::time_t, std::string>> order_;  // oldest first
};

struct QUICListener::State {
  explicit State(QUICListenerOptions o) : options(std::move(o)) {}
  ~State() {
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (ticket_key.data) {
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
  }

  QUICListenerOptions options;
  gnutls_certificate_credentials_t cred = nullptr;
  // Seals this listener's session tickets; every worker shares it.
  gnutls_datum_t ticket_key{};
  // With tickets: resumed clients' early data, each ClientHello once.
  gnutls_anti_replay_t anti_replay = nullptr;
  ReplayCache replays;
  udp::endpoint local;
  std::vector<std::shared_ptr<Shard>> shards;
  Session session;                         // set by Serve, then only read
  std::mutex placing;         // guards next_shard and the placing of new connections
  std::size_t next_shard = 0;  // where the search for the least loaded shard starts
};

QUICListener::QUICListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

QUICListener::~QUICListener() { Close(); }

Result<std::unique_ptr<QUICListener>> QUICListener::Listen(const asio::any_io_executor& ex,
                                                           const std::string& address,
                                                           QUICListenerOptions options) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return Error::Format("listen {}: {}", address, ec.message());
  char* end = nullptr;
  const unsigned long port = hp->port.empty() ? 0 : std::strtoul(hp->port.c_str(), &end, 10);
  if ((end && *end != '\0') || port > 65535) return Error::Format("listen {}: invalid port", address);

  std::vector<asio::any_io_executor> workers = options.workers;
  if (workers.empty()) workers.push_back(ex);
  auto state = std::make_shared<State>(std::move(options));
  int rv = gnutls_certificate_allocate_credentials(&state->cred);
  if (rv >= 0) {
    rv = gnutls_certificate_set_x509_key_file(state->cred, state->options.cert_file.c_str(),
                                              state->options.key_file.c_str(),
                                              GNUTLS_X509_FMT_PEM);
  }
  if (rv < 0) {
    return Error::Format("load certificate {} and key {}: {}", state->options.cert_file,
                         state->options.key_file, gnutls_strerror(rv));
  }
  if (state->options.session_tickets) {
    if ((rv = gnutls_session_ticket_key_generate(&state->ticket_key)) < 0) {
      return Error::Format("session ticket key: {}", gnutls_strerror(rv));
    }
    if ((rv = gnutls_anti_replay_init(&state->anti_replay)) < 0) {
      return Error::Format("anti-replay: {}", gnutls_strerror(rv));
    }
    // A resumed client's idea of its ticket's age may differ from the
    // server's by this much (a round trip and clock drift); the cache holds
    // each ClientHello this long, so a shorter window keeps it small.
    gnutls_anti_replay_set_window(state->anti_replay, 3000);
    gnutls_anti_replay_set_ptr(state->anti_replay, &state->replays);
    gnutls_anti_replay_set_add_function(state->anti_replay, &ReplayCache::Add);
  }
  udp::endpoint ep(ip, static_cast<unsigned short>(port));
  for (const auto& worker : workers) {
    auto shard = std::make_shared<Shard>(worker, state->shards.size());
    shard->send = [w = std::weak_ptr<Shard>(shard)](const udp::endpoint& to,
                                                     const std::uint8_t* data, std::size_t len,
                                                     std::size_t segment) {
      if (auto sh = w.lock()) sh->sender.Send(sh->socket.native_handle(), &to, data, len, segment);
    };
    udp::socket& sock = shard->socket;
    sock.open(ep.protocol(), ec);
    if (!ec && workers.size() > 1) {
      // The sockets of one listener share its port; the kernel keeps each
      // client address (4-tuple) on one of them.
      const int on = 1;
      if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        ec = error_code(errno, boost::system::system_category());
      }
    }
    if (!ec) {
      // Buffer sizes are a wish the system may cap.
      error_code ignored;
      sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
      sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
      sock.bind(ep, ec);
    }
    if (!ec) sock.non_blocking(true, ec);
    if (!ec && state->shards.empty()) {
      state->local = sock.local_endpoint(ec);
      ep = state->local;  // the other sockets share the port the first one got
    }
    if (ec) {
      error_code ignored;
      for (auto& sh : state->shards) sh->socket.close(ignored);
      return Error::Format("listen {}: {}", address, ec.message());
    }
    (void)EnableGro(sock.native_handle());
    state->shards.push_back(std::move(shard));
  }
  if (state->shards.size() > 1 && state->shards.size() <= kMaxTaggedShards) {
    // Without it every packet still arrives, some a hop later.
    (void)SteerByConnectionId(state->shards[0]->socket.native_handle());
  }
  return std::unique_ptr<QUICListener>(new QUICListener(std::move(state)));
}

std::string QUICListener::Addr() const { return EndpointText(state_->local); }

void QUICListener::Close() {
  for (auto& shard : state_->shards) {
    // The work runs on each shard's strand, possibly after Close has returned. The captured
    // pointer keeps the shard alive even if the listener is gone by then, and the closed flag
    // turns repeated calls into no-ops.
    asio::dispatch(shard->strand, [sh = shard] {
      if (sh->closed) return;
      sh->closed = true;
      error_code ec;
      sh->socket.close(ec);
      // Ending engines remove their own entries; take a copy first.
      auto engines = sh->engines;
      // The table lists an engine once per connection ID: one with three IDs gets three Abort
      // calls, which Abort has to tolerate. The copy also keeps each engine alive while its
      // entries disappear.
      for (auto& [id, e] : engines) e->Abort(0, "server closed");
      sh->engines.clear();
    });
  }
}

asio::awaitable<void> QUICListener::Serve(Session session) {
  // Everything of a socket and its engines runs on that socket's strand.
  state_->session = std::move(session);
  auto& shards = state_->shards;
  for (std::size_t i = 1; i < shards.size(); ++i) {
    asio::co_spawn(shards[i]->strand, Receive(state_, shards[i]), asio::detached);
  }
  co_await asio::co_spawn(shards[0]->strand, Receive(state_, shards[0]), asio::use_awaitable);
}

void QUICListener::Deliver(const std::shared_ptr<State>& s, const std::shared_ptr<Shard>& sh,
                           const std::uint8_t* pkt, std::size_t n, const udp::endpoint& from,
                           bool placed, std::vector<std::shared_ptr<Engine>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt, n, kServerCidLength) != 0) return;
  const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<Engine> engine;
  if (auto it = sh->engines.find(dcid); it != sh->engines.end()) {
    engine = it->second;
    // Placed as new, but its connection runs here already.
    if (placed) sh->connections.fetch_sub(1, std::memory_order_relaxed);
  } else {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, n) != 0) return;  // never for a placed one: Route accepted it
    // Counted by Route when it placed the connection, here otherwise.
    if (!placed) sh->connections.fetch_add(1, std::memory_order_relaxed);
    engine = std::make_shared<Engine>(sh->strand, s->options.options.settings);
    Engine::Hooks hooks;
    std::weak_ptr<Shard> ws = sh;
    std::weak_ptr<Engine> we = engine;
    hooks.add_cid = [ws, we](const std::string& id) {
      auto shard = ws.lock();
      auto e = we.lock();
      if (shard && e) shard->engines[id] = e;
    };
    hooks.remove_cid = [ws](const std::string& id) {
      if (auto shard = ws.lock()) shard->engines.erase(id);
    };
    hooks.on_end = [ws] {
      if (auto shard = ws.lock()) shard->connections.fetch_sub(1, std::memory_order_relaxed);
    };
    hooks.on_stream = [ws, we, session = s->session, options = s->options.options]() {
      auto shard = ws.lock();
      auto e = we.lock();
      if (!shard || !e) return;
      auto conn = std::make_unique<QUICServerConnection>(e, std::string(), options);
      asio::co_spawn(shard->strand, session(std::move(conn)), asio::detached);
    };
    if (s->shards.size() > 1 && s->shards.size() <= kMaxTaggedShards) {
      hooks.cid_tag = static_cast<int>(sh->index);
    }
    const gnutls_datum_t* ticket_key = s->ticket_key.data ? &s->ticket_key : nullptr;
    if (auto r = engine->StartServer(hd, s->local, from, s->cred, ticket_key, s->anti_replay, sh->send,
                                     std::move(hooks));
        !r) {
      engine->Abort(0, "");
      return;
    }
  }
  engine->OnPacket(pkt, n, from, false);
  if (std::find(touched.begin(), touched.end(), engine) == touched.end()) {
    touched.push_back(std::move(engine));
  }
}

std::size_t QUICListener::Route(State& s, Shard& sh, const std::uint8_t* pkt, std::size_t n,
                                bool& placed) {
  placed = false;
  // The kernel keeps each client address on one socket, chosen by a hash,
  // so a few tunnels would often share one worker while others idle. A new
  // connection goes to the shard running the fewest, this one when none
  // runs fewer: passing its packets to another thread costs the handshake
  // a wake-up there, so only an uneven load is worth it. A packet that
  // reaches another shard's connection is passed on to it. The client's first packets
  // carry an ID of its own choice, which this socket remembers; every later
  // one carries an ID the server handed out, whose first byte names it.
  if (s.shards.size() == 1 || s.shards.size() > kMaxTaggedShards) return sh.index;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt, n, kServerCidLength) != 0) return sh.index;
  const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (sh.engines.contains(dcid)) return sh.index;
  const TimePoint now = Clock::now();
  if (auto it = sh.handed.find(dcid); it != sh.handed.end()) {
    if (it->second.until > now) return it->second.shard;
    sh.handed.erase(it);
  }
  if (vc.dcidlen == kServerCidLength && vc.dcid[0] < s.shards.size()) return vc.dcid[0];
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt, n) != 0) return sh.index;  // dropped there
  std::size_t to = sh.index;
  {
    // One placement at a time, so that shards placing at once do not all
    // pick the same one. Ties among the others go round.
    std::lock_guard lk(s.placing);
    to = torva::LeastLoaded(s.shards.size(), sh.index, s.next_shard, [&s](std::size_t i) {
      return s.shards[i]->connections.load(std::memory_order_relaxed);
    });
    ++s.next_shard;
    // Deliver leaves it counted once the engine is made; its end takes it back.
    s.shards[to]->connections.fetch_add(1, std::memory_order_relaxed);
    placed = true;
  }
  if (to != sh.index) {
    if (++sh.handed_since_sweep >= 256) {
      sh.handed_since_sweep = 0;
      std::erase_if(sh.handed, [now](const auto& e) { return e.second.until <= now; });
    }
    sh.handed[dcid] = {to, now + s.options.options.settings.handshake_timeout};
  }
  return to;
}

asio::awaitable<void> QUICListener::Receive(std::shared_ptr<State> s, std::shared_ptr<Shard> sh) {
  struct Datagram {
    udp::endpoint from;
    std::vector<std::uint8_t> data;
    bool placed;
  };
  std::vector<std::uint8_t> buf(kBatchBytes);
  std::vector<std::shared_ptr<Engine>> touched;
  std::vector<std::vector<Datagram>> out(s->shards.size());
  for (;;) {
    auto [ec] = co_await sh->socket.async_wait(udp::socket::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec || sh->closed) co_return;
    touched.clear();
    // Take what is waiting (up to kRxBudget datagrams), then answer once.
    std::size_t datagrams = 0;
    while (datagrams < kRxBudget && !sh->closed) {
      udp::endpoint from;
      error_code rec;
      std::size_t segment = 0;
      const std::size_t total =
          ReceiveBatch(sh->socket.native_handle(), buf.data(), buf.size(), &from, segment, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        if (!sh->socket.is_open()) break;
        ++datagrams;
        continue;
      }
      if (total == 0) ++datagrams;
      for (std::size_t off = 0; off < total && !sh->closed; off += segment, ++datagrams) {
        const std::uint8_t* pkt = buf.data() + off;
        const std::size_t n = std::min(segment, total - off);
        bool placed = false;
        const std::size_t to = Route(*s, *sh, pkt, n, placed);
        if (to == sh->index) {
          Deliver(s, sh, pkt, n, from, placed, touched);
        } else {
          out[to].push_back({from, std::vector<std::uint8_t>(pkt, pkt + n), placed});
        }
      }
    }
    for (auto& e : touched) e->ScheduleFlush();
    touched.clear();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].empty()) continue;
      auto target = s->shards[i];
      asio::post(target->strand, [s, target, batch = std::move(out[i])] {
        if (target->closed) return;  // its counts no longer matter
        std::vector<std::shared_ptr<Engine>> woken;
        for (const Datagram& d : batch) {
          Deliver(s, target, d.data.data(), d.data.size(), d.from, d.placed, woken);
        }
        for (auto& e : woken) e->ScheduleFlush();
      });
      out[i].clear();
    }
  }
}

}  // namespace torva::transport::quic
