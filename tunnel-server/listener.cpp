#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "common/least_loaded.hpp"
#include "transport/address.hpp"
#include "transport/socket_conn.hpp"
#include "transport/quic/quic.hpp"
#include "transport/ws/ws.hpp"
#include "transport/kcp/session.hpp"

namespace tunnel_server {

namespace {

using torva::Error;
using torva::Ok;
using torva::Result;
using torva::transport::Clock;
using torva::transport::SocketConn;
using tcp = asio::ip::tcp;
// Delivers the error code as part of the awaited tuple, where plain use_awaitable would throw, so
// the accept loop can inspect a failure and carry on.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// A TCP stream; with `dribble` every write goes out byte by byte.
class StreamConn final : public TunnelConn {
 public:
  // Built only after the opening exchange has succeeded, so dribbling affects the tunnel's own
  // bytes and not the h2c answer.
  StreamConn(std::unique_ptr<SocketConn> conn, bool dribble)
      : conn_(std::move(conn)), dribble_(dribble) {}

  Result<void> Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    co_return co_await conn_->Read(buf);
  }
  asio::awaitable<Result<void>> WaitReadable() override { return conn_->WaitReadable(); }
  asio::awaitable<Result<void>> WaitWritable() override { return conn_->WaitWritable(); }
  // Dribbled writes must go through Write.
  int StreamHandle() override { return dribble_ ? -1 : conn_->StreamHandle(); }
  Result<void> SetDeadline(torva::transport::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(torva::transport::TimePoint t) override {
    return conn_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(torva::transport::TimePoint t) override {
    return conn_->SetWriteDeadline(t);
  }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    if (!dribble_) co_return co_await conn_->Write(buf);
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    for (std::size_t i = 0; i < buf.size(); ++i) {
      auto n = co_await conn_->Write(asio::buffer(p + i, 1));
      if (!n) co_return n.error();
    }
    co_return buf.size();
  }
  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head,
                                         asio::const_buffer body) override {
    if (!dribble_) return conn_->WriteTwo(head, body);
    return TunnelConn::WriteTwo(head, body);
  }
  Result<void> CloseWrite() override {
    boost::system::error_code ec;
    conn_->RawSocket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Error::FromCode(ec);
    return Ok();
  }

 private:
  std::unique_ptr<SocketConn> conn_;
  bool dribble_;
};

// What a transport does on a fresh TCP connection before the tunnel starts.
using Opening = std::function<asio::awaitable<Result<void>>(SocketConn&, const ServerConfig&)>;

// Plain TCP exchanges nothing up front; the first byte on the wire already belongs to the tunnel
// handshake.
asio::awaitable<Result<void>> OpenTCP(SocketConn&, const ServerConfig&) { co_return Ok(); }

// Works on its own copy. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The HTTP/1.1 upgrade to "h2c", after which the connection carries the
// tunnel's bytes directly.
asio::awaitable<Result<void>> OpenH2C(SocketConn& conn, const ServerConfig& cfg) {
  // Byte by byte, so nothing behind the head is read: the client speaks
  // next only after our answer anyway.
  constexpr std::size_t kMaxHead = 8192;
  // Grows until it ends in the blank line that closes an HTTP head. The size test in the loop
  // comes first because head.size() - 4 would wrap around for a shorter string.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // The end of the head is tested before this limit, so a head of exactly 8192 bytes that ends
    // in the blank line still passes. A longer one is dropped without an HTTP answer.
    if (head.size() >= kMaxHead) co_return Error("h2c: request head too long");
    char c;
    // No timeout is needed here: the deadline that StreamListener::open put on the connection also
    // ends a stalled read.
    auto n = co_await conn.Read(asio::buffer(&c, 1));
    if (!n) co_return Error::Wrap("h2c: reading request head: {}", n.error());
    head.push_back(c);
  }
  // Always found, since the loop above stops only on a head that ends in two line breaks.
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The first and the last space delimit the path. For "GET /a HTTP/1.1" they are at 3 and 6, so
  // the path starts at 4, is 6 - 3 - 1 = 2 characters long and reads "/a". With a single space
  // both positions coincide and the line is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  std::string reply;
  // An empty message stands for "accepted"; each refusing branch below replaces it, and the test
  // after the write relies on that.
  Error refusal("");
  if (sp1 == std::string::npos || sp2 == sp1 || line.substr(0, sp1) != "GET" ||
      line.substr(sp2 + 1) != "HTTP/1.1") {
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    refusal = Error::Format("h2c: bad request line: {}", line);
  } else if (std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
             !cfg.ws_path.empty() && path != cfg.ws_path) {
    // The comparison is exact and includes any query string. An empty ws_path skips it and admits
    // every path.
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    refusal = Error::Format("h2c: unknown path {}", path);
  } else if (Lower(head).find("\r\nupgrade: h2c\r\n") == std::string::npos) {
    // The search ignores case but wants the whole header line, with one space after the colon and
    // h2c as its only value. The leading line break keeps it from matching the tail of another
    // header's name.
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    refusal = Error("h2c: no Upgrade: h2c header");
  } else {
    reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  }
  // The answer goes out for refusals too, before the error is returned, so that the client sees
  // the status before the connection is dropped.
  auto w = co_await conn.Write(asio::buffer(reply));
  if (!w) co_return Error::Wrap("h2c: writing response: {}", w.error());
  if (!refusal.message().empty()) co_return refusal;
  co_return Ok();
}

// With one acceptor per worker (SO_REUSEPORT, Linux) the kernel spreads
// the connections over the workers by a hash of their addresses, and each
// is served on the loop that accepted it unless another loop serves fewer:
// a few concurrent tunnels would otherwise often share one thread while
// others idle. With a single acceptor (elsewhere) connections are handed
// to the workers in turn.
class StreamListener final : public TunnelListener {
 public:
  StreamListener(std::vector<tcp::acceptor> acceptors, Opening opening, const ServerConfig& cfg,
                 const torva::logger::Logger& log, std::vector<asio::any_io_executor> workers)
      : acceptors_(std::move(acceptors)),
        opening_(std::move(opening)),
        cfg_(cfg),
        log_(log),
        workers_(std::move(workers)),
        load_(std::make_unique<std::atomic<std::size_t>[]>(acceptors_.size())) {
    if (workers_.empty()) workers_.push_back(acceptors_.front().get_executor());
  }

  std::string Addr() const override {
    boost::system::error_code ec;
    auto ep = acceptors_.front().local_endpoint(ec);
    return torva::transport::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

  asio::awaitable<void> Serve(Session session) override {
    for (std::size_t i = 1; i < acceptors_.size(); ++i) {
      asio::co_spawn(acceptors_[i].get_executor(), acceptLoop(i, session), asio::detached);
    }
    co_await acceptLoop(0, session);
  }

  void Close() override {
    // Each acceptor is closed on its own loop, where its accept waits.
    for (auto& a : acceptors_) {
      asio::dispatch(a.get_executor(), [&a] {
        boost::system::error_code ec;
        a.close(ec);
      });
    }
  }

 private:
  asio::awaitable<void> acceptLoop(std::size_t self, Session session) {
    tcp::acceptor& acceptor = acceptors_[self];
    const bool own_loop = acceptors_.size() > 1;
    for (;;) {
      const auto& worker = own_loop ? acceptor.get_executor() : workers_[next_++ % workers_.size()];
      auto [ec, socket] = co_await acceptor.async_accept(worker, use_nothrow);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        log_.Warn("accept: {}", ec.message());
        // Out of descriptors and the like: pause rather than spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      if (!own_loop) {
        asio::co_spawn(worker, open(std::move(socket), session, nullptr), asio::detached);
        continue;
      }
      std::size_t to = place(self);
      if (to != self && !moveTo(socket, to)) {
        load_[to].fetch_sub(1, std::memory_order_relaxed);
        if (!socket.is_open()) continue;  // lost in the move
        load_[self].fetch_add(1, std::memory_order_relaxed);
        to = self;
      }
      asio::co_spawn(acceptors_[to].get_executor(), open(std::move(socket), session, &load_[to]),
                     asio::detached);
    }
  }

  // The loop a connection accepted on `self` is served on, counted there.
  std::size_t place(std::size_t self) {
    std::lock_guard lk(placing_);  // loops placing at once see each other's choice
    const std::size_t to = torva::LeastLoaded(
        acceptors_.size(), self, self + 1,
        [this](std::size_t i) { return load_[i].load(std::memory_order_relaxed); });
    load_[to].fetch_add(1, std::memory_order_relaxed);
    return to;
  }

  // Re-registers the socket with loop `to`; false when it stays where it
  // was (still open) or was lost (closed).
  bool moveTo(tcp::socket& socket, std::size_t to) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return false;
    const int fd = socket.release(ec);
    if (ec) return false;
    tcp::socket moved(acceptors_[to].get_executor());
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    socket = std::move(moved);
    return true;
  }

  asio::awaitable<void> open(tcp::socket socket, Session session, std::atomic<std::size_t>* load) {
    struct Served {
      std::atomic<std::size_t>* load;
      ~Served() {
        if (load) load->fetch_sub(1, std::memory_order_relaxed);
      }
    } served{load};
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<SocketConn>(std::move(socket));
    const std::string peer = conn->RemoteAddr();
    (void)conn->SetDeadline(Clock::now() + std::chrono::milliseconds(cfg_.handshake_timeout_ms));
    if (auto r = co_await opening_(*conn, cfg_); !r) {
      log_.Warn("{}: {}", peer, r.error());
      co_return;
    }
    (void)conn->SetDeadline({});
    co_await session(std::make_unique<StreamConn>(std::move(conn), cfg_.misbehave.dribble));
  }

  std::vector<tcp::acceptor> acceptors_;
  Opening opening_;
  const ServerConfig& cfg_;
  const torva::logger::Logger& log_;
  std::vector<asio::any_io_executor> workers_;
  std::size_t next_ = 0;  // single acceptor only
  // One acceptor per worker: the connections each loop serves.
  std::unique_ptr<std::atomic<std::size_t>[]> load_;
  std::mutex placing_;
};


// A KCP conversation; CloseWrite ends it once everything is acknowledged.
class KcpTunnelConn final : public TunnelConn {
 public:
  explicit KcpTunnelConn(std::unique_ptr<torva::transport::kcp::KCPConnection> c) : c_(std::move(c)) {}
  Result<void> Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override { return c_->Read(b); }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer b) override { return c_->Write(b); }
  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer h, asio::const_buffer b) override {
    return c_->WriteTwo(h, b);
  }
  Result<void> SetDeadline(torva::transport::TimePoint t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(torva::transport::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(torva::transport::TimePoint t) override { return c_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
 private:
  std::unique_ptr<torva::transport::kcp::KCPConnection> c_;
};

class KcpListener final : public TunnelListener {
 public:
  KcpListener(std::unique_ptr<torva::transport::kcp::KCPListener> l, const ServerConfig& cfg,
              const torva::logger::Logger& log)
      : l_(std::move(l)), cfg_(cfg), log_(log) {}
  std::string Addr() const override { return l_->Addr(); }
  asio::awaitable<void> Serve(Session session) override {
    for (;;) {
      auto c = co_await l_->Accept();
      if (!c) co_return;
      // The tunnel runs on its conversation's worker.
      auto ex = (*c)->executor();
      asio::co_spawn(ex, open(std::move(*c), session), asio::detached);
    }
  }
  void Close() override { l_->Close(); }
 private:
  asio::awaitable<void> open(std::unique_ptr<torva::transport::kcp::KCPConnection> c, Session session) {
    co_await session(std::make_unique<KcpTunnelConn>(std::move(c)));
  }
  std::unique_ptr<torva::transport::kcp::KCPListener> l_;
  const ServerConfig& cfg_;
  const torva::logger::Logger& log_;
};

#if defined(__linux__)
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

Result<tcp::endpoint> ParseEndpoint(const std::string& text) {
  auto hp = torva::transport::SplitHostPort(text);
  if (!hp) return hp.error();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return Error::Format("listen address {}: {}", text, ec.message());
  unsigned long port = 0;
  try {
    port = std::stoul(hp->port);
  } catch (...) {
    // std::stoul throws on text without a number and on overflow. One past the largest port sends
    // both cases into the range check below, where 70000 fails as well.
    port = 65536;
  }
  if (port > 65535) return Error::Format("listen address {}: bad port", text);
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// The keys are the accepted values of cfg.transport for plain TCP sockets. A new transport of this
// kind needs only an opening coroutine and an entry here.
const std::map<std::string, Opening>& StreamTransports() {
  static const std::map<std::string, Opening> m = {{"tcp", OpenTCP}, {"h2c", OpenH2C}};
  return m;
}


// ---- ws and quic listeners (torva_transport_ws, torva_transport_quic) ----
// A server-side transport connection seen as a TunnelConn.
template <class Conn>
class PluggedConn final : public TunnelConn {
 public:
  explicit PluggedConn(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  Result<void> Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    return c_->Read(buf);
  }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    return c_->Write(buf);
  }
  Result<void> SetDeadline(torva::transport::TimePoint t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(torva::transport::TimePoint t) override {
    return c_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(torva::transport::TimePoint t) override {
    return c_->SetWriteDeadline(t);
  }
  asio::awaitable<Result<void>> WaitReadable() override { return c_->WaitReadable(); }
  asio::awaitable<Result<void>> WaitWritable() override { return c_->WaitWritable(); }
  bool TakesFromSocket() const override { return c_->TakesFromSocket(); }
  asio::awaitable<Result<std::size_t>> WriteFromSocket(std::function<int()> handle,
                                                       std::size_t max) override {
    return c_->WriteFromSocket(std::move(handle), max);
  }
  asio::awaitable<Result<std::size_t>> WriteOwned(std::unique_ptr<std::uint8_t[]> block,
                                                  std::size_t len) override {
    return c_->WriteOwned(std::move(block), len);
  }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }

 private:
  std::unique_ptr<Conn> c_;
};

class WSTunnelListener final : public TunnelListener {
 public:
  WSTunnelListener(std::unique_ptr<torva::transport::ws::WSListener> l,
                   const torva::logger::Logger& log)
      : l_(std::move(l)), log_(log) {}
  std::string Addr() const override { return l_->Addr(); }
  asio::awaitable<void> Serve(Session session) override {
    using torva::transport::ws::WSServerConnection;
    // The library runs the accept loop and calls the first function for each tunnel; the awaitable
    // it returns is the whole session. The second function captures this, so the listener must
    // outlive the call.
    co_await l_->Serve(
        [session](std::unique_ptr<WSServerConnection> c) {
          return session(std::make_unique<PluggedConn<WSServerConnection>>(std::move(c)));
        },
        [this](const std::string& peer, const Error& e) { log_.Warn("{}: {}", peer, e); });
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<torva::transport::ws::WSListener> l_;
  const torva::logger::Logger& log_;
};

// Unlike the ws variant it takes no logger, as no error callback is passed to the library's Serve.
class QUICTunnelListener final : public TunnelListener {
 public:
  explicit QUICTunnelListener(std::unique_ptr<torva::transport::quic::QUICListener> l)
      : l_(std::move(l)) {}
  std::string Addr() const override { return l_->Addr(); }
  asio::awaitable<void> Serve(Session session) override {
    using torva::transport::quic::QUICServerConnection;
    co_await l_->Serve([session](std::unique_ptr<QUICServerConnection> c) {
      return session(std::make_unique<PluggedConn<QUICServerConnection>>(std::move(c)));
    });
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<torva::transport::quic::QUICListener> l_;
};

// Anything other than "ws" is treated as quic, so the caller must have checked the name first.
Result<std::unique_ptr<TunnelListener>> MakePluggedListener(const asio::any_io_executor& ex,
                                                            const ServerConfig& cfg,
                                                            const torva::logger::Logger& log,
                                                            std::vector<asio::any_io_executor> workers) {
  if (cfg.transport == "ws") {
    torva::transport::ws::WSListenerOptions o;
    o.path = cfg.ws_path;  // empty: any path
    auto l = torva::transport::ws::WSListener::Listen(ex, cfg.listen, o, std::move(workers));
    if (!l) return l.error();
    return std::unique_ptr<TunnelListener>(std::make_unique<WSTunnelListener>(std::move(*l), log));
  }
  torva::transport::quic::QUICListenerOptions o;
  o.cert_file = cfg.tls_cert;
  o.key_file = cfg.tls_key;
  // The quic listener gets its workers through the options, the ws listener as an argument of
  // Listen.
  o.workers = std::move(workers);
  auto l = torva::transport::quic::QUICListener::Listen(ex, cfg.listen, o);
  if (!l) return l.error();
  return std::unique_ptr<TunnelListener>(std::make_unique<QUICTunnelListener>(std::move(*l)));
}
// ---- end ----

}  // namespace

Result<std::unique_ptr<TunnelListener>> MakeListener(const asio::any_io_executor& ex,
                                                     const ServerConfig& cfg,
                                                     const torva::logger::Logger& log,
                                                     std::vector<asio::any_io_executor> workers) {
  if (cfg.transport == "kcp") {
    // KCP carries no close: a client that has closed its conversation
    // (every tunnel whose application ended) shows only as silence. Asking
    // a quiet conversation for its window finds that out within seconds
    // (the no-answer limit), and the tunnel and its destination connection
    // are let go. One socket per worker on the port: conversations spread
    // over them.
    torva::transport::kcp::KCPListenerOptions opts;
    opts.session.probe_after = std::chrono::seconds(1);
    auto l = torva::transport::kcp::KCPListener::Listen(ex, cfg.listen, opts, workers);
    if (!l) return l.error();
    return std::unique_ptr<TunnelListener>(std::make_unique<KcpListener>(std::move(*l), cfg, log));
  }
  if (cfg.transport == "ws" || cfg.transport == "quic") return MakePluggedListener(ex, cfg, log, workers);
  auto it = StreamTransports().find(cfg.transport);
  if (it == StreamTransports().end()) {
    return Error::Format("unsupported transport: {}", cfg.transport);
  }
  auto ep = ParseEndpoint(cfg.listen);
  if (!ep) return ep.error();
#if defined(__linux__)
  const std::size_t count = std::max<std::size_t>(1, workers.size());
#else
  const std::size_t count = 1;  // SO_REUSEPORT spreads no connections there
#endif
  std::vector<tcp::acceptor> acceptors;
  for (std::size_t i = 0; i < count; ++i) {
    tcp::acceptor acceptor(count > 1 ? workers[i] : ex);
    boost::system::error_code ec;
    acceptor.open(ep->protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#if defined(__linux__)
    if (!ec && count > 1) acceptor.set_option(ReusePort(true), ec);
#endif
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::Format("listen {}: {}", cfg.listen, ec.message());
    // The others join the port the first one got (port 0: a free one).
    if (i == 0) ep->port(acceptor.local_endpoint(ec).port());
    acceptors.push_back(std::move(acceptor));
  }
  return std::unique_ptr<TunnelListener>(std::make_unique<StreamListener>(
      std::move(acceptors), it->second, cfg, log, std::move(workers)));
}

}  // namespace tunnel_server
