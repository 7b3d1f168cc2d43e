#include "transport/ws/ws.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>

#include "transport/address.hpp"
#include "transport/socket_conn.hpp"
#include "transport/tcp/tcp.hpp"

namespace torva::transport::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// The layer under the WebSocket stream: the TCP socket itself (ws://) or
// TLS over it (wss://). next_layer() is the TCP socket either way, so
// addresses, close and shutdown always act on the socket.
class StreamLayer {
 public:
  using executor_type = tcp::socket::executor_type;

  // Leaves tls_ empty, which is what the other members test to choose between the plain and the
  // TLS path.
  explicit StreamLayer(tcp::socket socket) : tcp_(std::move(socket)) {}
  // ctx_ is declared before tls_, so it's already set when the TLS stream is built from *ctx_, and
  // it's destroyed after that stream. Keep the member order.
  StreamLayer(tcp::socket socket, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)),
        tls_(std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *ctx_)) {}

  executor_type get_executor() { return next_layer().get_executor(); }
  // With TLS the socket lives inside tls_ and tcp_ is empty, so tls_ has to be tested first.
  tcp::socket& next_layer() { return tls_ ? tls_->next_layer() : *tcp_; }
  ssl::stream<tcp::socket>* tls() { return tls_.get(); }

  // The initiation uses this, so the layer must be in its final place before an operation starts.
  // The buffers travel as an argument, not as a captured reference, so a token that delays the
  // start can keep its own copy.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_->async_write_some(b, std::move(handler));
          }
        },
        token, b);
  }

  // The WebSocket stream finds this overload by argument-dependent lookup when it ends a
  // connection. With TLS it shuts the TLS session down; otherwise it acts on the bare socket.
  friend void teardown(beast::role_type role, StreamLayer& s, error_code& ec) {
    if (s.tls_) {
      beast::teardown(role, *s.tls_, ec);
    } else {
      websocket::teardown(role, *s.tcp_, ec);
    }
  }

  // The asynchronous counterpart of teardown, chosen by the same test and found by the same
  // lookup.
  template <class Handler>
  friend void async_teardown(beast::role_type role, StreamLayer& s, Handler&& handler) {
    if (s.tls_) {
      beast::async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    } else {
      websocket::async_teardown(role, *s.tcp_, std::forward<Handler>(handler));
    }
  }

 private:
  std::optional<tcp::socket> tcp_;
  std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream using it
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Deadlines are kept as tick counts so they fit an atomic integer. TimePoint{} becomes 0, which
// the watches read as no deadline.
constexpr Clock::rep ToRep(TimePoint t) { return t.time_since_epoch().count(); }
constexpr TimePoint FromRep(Clock::rep r) { return TimePoint(Clock::duration(r)); }

// An unlisted code gives an empty text, which makes CloseErrorText leave out the parentheses.
// Codes 1005, 1006 and 1015 never travel in a close frame; they describe what one end observed.
std::string_view CloseCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// Reading the rest of a message that did not fit the caller's buffer: at
// most this much per read, and a held buffer above kKeepHeld is freed once
// handed out.
constexpr std::size_t kHeldChunk = 65536;
// The comparison in DropHeld is strict: a buffer with a capacity of exactly 16384 bytes is kept.
constexpr std::size_t kKeepHeld = 16384;
// Wait before the next accept after a failed one.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// Carries Beast's message_too_big code next to the text, so a caller can recognise it by code.
Error ReadLimitError() {
  return Error("websocket: read limit exceeded", websocket::error::message_too_big);
}

}  // namespace

std::string BuildURL(std::string_view address, std::string_view path) {
  std::string url;
  if (!address.starts_with("ws://") && !address.starts_with("wss://")) url = "ws://";
  url.append(address).append(path);
  return url;
}

Result<URLParts> ParseURL(std::string_view url) {
  URLParts p;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    p.secure = true;
    rest = url.substr(6);
  } else {
    return Error::Format("malformed ws or wss URL: {}", url);
  }
  const std::size_t slash = rest.find_first_of("/?");
  // Without a slash or question mark, slash is npos and substr takes the whole rest as the
  // authority.
  p.authority = std::string(rest.substr(0, slash));
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.target.front() == '?') p.target.insert(0, "/");
  if (p.authority.empty()) return Error::Format("malformed ws or wss URL: {}", url);
  // A port is present unless the authority ends in a bracketed IPv6
  // literal or holds no colon at all.
  const std::size_t colon = p.authority.rfind(':');
  // In "[::1]" the last colon is at index 2 and the bracket follows at 4, so there is no port and
  // dial becomes "[::1]:80". In "[::1]:90" no bracket follows the last colon, so 90 counts as the
  // port.
  const bool has_port =
      colon != std::string::npos && p.authority.find(']', colon) == std::string::npos;
  // The default port goes only into dial. The authority stays as written, since the handshake
  // sends it as the host.
  p.dial = has_port ? p.authority : p.authority + (p.secure ? ":443" : ":80");
  return p;
}

// 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; 4000 without a reason
// gives just "websocket: close 4000".
std::string CloseErrorText(int code, std::string_view reason) {
  std::string s = fmt::format("websocket: close {} ({})", code, CloseCodeText(code));
  if (CloseCodeText(code).empty()) s = fmt::format("websocket: close {}", code);
  if (!reason.empty()) s.append(": ").append(reason);
  return s;
}

// The WebSocket stream and everything that touches it; lives on the
// connection's (serialised) executor. Deadlines are stored atomically so the
// setters may come from anywhere; the watchdogs run on the executor.
class WSConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // Built without the deflate extension: compression is never offered.
  using Stream = websocket::stream<StreamLayer, false>;

  // `local` and `remote` are the socket's addresses when the caller knows
  // them already (a dialled or accepted socket); empty ones are asked for.
  Impl(StreamLayer layer, WSOptions options, bool client, std::string local = {},
       std::string remote = {})
      : ex_(layer.get_executor()),
        ws_(std::move(layer)),
        options_(options),
        client_(client),
        read_(ex_),
        write_(ex_),
        ping_(ex_),
        heartbeat_(ex_),
        local_(std::move(local)),
        remote_(std::move(remote)) {
    error_code ec;
    auto& s = ws_.next_layer().next_layer();
    if (local_.empty()) {
      if (auto l = s.local_endpoint(ec); !ec) local_ = EndpointText(l);
    }
    if (remote_.empty()) {
      if (auto r = s.remote_endpoint(ec); !ec) remote_ = EndpointText(r);
    }
    // Every Write leaves as one frame; the write buffer only bounds the
    // chunks a client masks at a time (a server writes straight from the
    // caller's bytes).
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferSize);
    ws_.binary(true);
    ws_.read_message_max(kMaxMessageSize);
    // No subprotocol, no compression (never enabled), and no header fields
    // beyond those the handshake needs.
    if (client_) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    } else {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.erase(http::field::server); }));
    }
    // A pong moves the read deadline; pings are answered by the layer.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        SetDeadlineOf(read_, Clock::now() + options_.pong_wait);
      }
    });
  }

  Stream& ws() { return ws_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  const WSOptions& options() const { return options_; }

  // wss: the TLS client handshake, before the WebSocket one.
  asio::awaitable<Result<void>> TlsHandshake() {
    // Held in the coroutine frame, so Impl stays alive across the suspension even if the
    // connection object is dropped meanwhile. The other operations do the same.
    auto self = shared_from_this();
    auto* tls = ws_.next_layer().tls();
    if (tls == nullptr) co_return Ok();
    auto [ec, n, fired] = co_await Run(read_, [tls](auto&& h) {
      // A handshake completes with an error code alone; append adds a zero count to match the
      // handler signature Run expects.
      tls->async_handshake(ssl::stream_base::client,
                           asio::append(std::forward<decltype(h)>(h), std::size_t{0}));
    });
    if (ec) co_return OpError(ec, fired);
    co_return Ok();
  }

  asio::awaitable<Result<void>> Handshake(std::string host, std::string target) {
    auto self = shared_from_this();
    // host and target are captured by reference, which works because they are this coroutine's
    // parameters and it stays suspended until Run is done.
    auto [ec, n, fired] = co_await Run(read_, [this, &host, &target](auto&& h) {
      ws_.async_handshake(host, target,
                          asio::append(std::forward<decltype(h)>(h), std::size_t{0}));
    });
    if (ec) co_return OpError(ec, fired);
    co_return Ok();
  }

  asio::awaitable<Result<void>> Accept(std::string path) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n, fired] = co_await Run(read_, [this, &buf, &req](auto&& h) {
      // Reads below the WebSocket stream, which can't be used for messages before the upgrade has
      // been accepted.
      http::async_read(ws_.next_layer(), buf, req, std::forward<decltype(h)>(h));
    });
    if (ec) co_return Error::Wrap("reading upgrade request: {}", OpError(ec, fired));
    std::string refusal;
    http::status status = http::status::not_found;
    if (!websocket::is_upgrade(req)) {
      status = http::status::bad_request;
      refusal = "not a websocket upgrade";
    } else if (!path.empty() && req.target() != path) {
      refusal = fmt::format("unknown path {}", std::string_view(req.target()));
    }
    if (!refusal.empty()) {
      http::response<http::string_body> res(status, req.version());
      res.set(http::field::connection, "close");
      // Fills in the length header for the empty body, so the client can tell where the response
      // ends.
      res.prepare_payload();
      // Whether the refusal could be sent makes no difference to the result: the caller gets the
      // refusal error and closes the socket.
      auto [wec, wn, wfired] = co_await Run(read_, [this, &res](auto&& h) {
        http::async_write(ws_.next_layer(), res, std::forward<decltype(h)>(h));
      });
      (void)wec;
      co_return Error(refusal);
    }
    auto [aec, an, afired] = co_await Run(read_, [this, &req](auto&& h) {
      // The request was already consumed above, so it's handed over here; the stream must not wait
      // for a second one.
      ws_.async_accept(req, asio::append(std::forward<decltype(h)>(h), std::size_t{0}));
    });
    if (aec) co_return Error::Wrap("websocket accept: {}", OpError(aec, afired));
    co_return Ok();
  }

  // Starts the periodic pings of a dialled connection.
  void StartHeartbeat() {
    // The coroutine owns a reference to Impl, so Impl can't be freed until the loop ends. That's
    // why Close has to stop the heartbeat.
    asio::co_spawn(ex_, Heartbeat(shared_from_this()), asio::detached);
  }

  void StopHeartbeat() {
    // Only the first call posts the cancellation; later ones return at once.
    if (heartbeat_stopped_.exchange(true)) return;
    // The timer may be touched only on the executor, while this method may be called from
    // elsewhere. The weak reference avoids extending Impl's life just to cancel a timer.
    asio::dispatch(ex_, [w = weak_from_this()] {
      if (auto self = w.lock()) self->heartbeat_.cancel();
    });
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) {
    auto self = shared_from_this();
    // Bytes left from a message already read in full come first, even if the connection has since
    // been closed.
    if (held_pos_ < held_.size()) co_return Take(buf);
    // A read error is final: later calls repeat it, and so does a timeout, even if the deadline is
    // moved on afterwards.
    if (read_error_) co_return *read_error_;
    if (closed_.load()) co_return ErrClosed();
    DropHeld();
    // The message goes straight into the caller's buffer; only the part that
    // does not fit is read into the held buffer, so a message is always read
    // to its end before any of it is handed out.
    std::size_t got = 0;
    // With a 4096-byte buffer, a 10000-byte message puts 4096 bytes straight into it and the other
    // 5904 into held_, where later calls fetch them through Take.
    do {
      asio::mutable_buffer dst;
      if (got < buf.size()) {
        dst = buf + got;
      } else {
        dst = held_.prepare(ws_.read_size_hint(kHeldChunk));
      }
      auto [ec, n, fired] = co_await Run(read_, [this, dst](auto&& h) {
        ws_.async_read_some(dst, std::forward<decltype(h)>(h));
      });
      if (ec) {
        DropHeld();  // a message cut short is not handed out
        read_error_ = ReadError(ec, fired);
        co_return *read_error_;
      }
      // got hasn't changed since dst was chosen, so the same test picks the branch that supplied
      // dst. Don't update got before it.
      if (got < buf.size()) {
        got += n;
      } else {
        held_.commit(n);
      }
    } while (!ws_.is_message_done());
    co_return got;
  }

  // Success means every byte was handed on, so the full size is returned. On failure the count
  // already sent isn't reported, and write_error_ makes later writes fail as well.
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) {
    auto self = shared_from_this();
    // The server cuts long writes so no message exceeds a client's limit.
    const std::size_t piece = client_ ? buf.size() : kMaxMessageSize;
    std::size_t done = 0;
    // The body runs at least once, so an empty buffer still sends one empty message. A server
    // write of two and a half times kMaxMessageSize leaves as three messages.
    do {
      const std::size_t len = std::min(piece, buf.size() - done);
      if (auto r = co_await WriteMessage(asio::buffer(buf + done, len)); !r) {
        co_return Error::Wrap("WebSocket写入失败: {}", r.error());
      }
      done += len;
    } while (done < buf.size());
    co_return buf.size();
  }

  // Refused once closed, unlike the write setter, which stores the value either way.
  Result<void> SetReadDeadline(TimePoint t) {
    if (closed_.load()) return ErrClosed();
    SetDeadlineOf(read_, t);
    return Ok();
  }

  void SetWriteDeadline(TimePoint t) { SetDeadlineOf(write_, t); }

  Result<void> Close() {
    StopHeartbeat();
    // The exchange lets exactly one caller do the closing; later calls get ErrClosed. Setting the
    // flag before the socket closes makes OpError report the interrupted operations as closed.
    if (closed_.exchange(true)) return ErrClosed();
    // The strong reference keeps Impl alive until the socket is closed on the executor, even when
    // the destructor of WSConnection made this call.
    asio::dispatch(ex_, [self = shared_from_this()] {
      error_code ec;
      // Closes the TCP socket directly, without sending a close frame, so pending operations end
      // with an error.
      self->ws_.next_layer().next_layer().close(ec);
      for (Watch* w : {&self->read_, &self->write_, &self->ping_}) {
        // A watchdog handler may already be queued when the timer is cancelled; the new generation
        // makes OnWatchdog ignore it.
        ++w->gen;
        w->armed = TimePoint{};
        w->timer.cancel();
      }
    });
    return Ok();
  }

  // Ends only the sending direction, on the TCP socket and without a close frame; reading can go
  // on.
  Result<void> CloseWrite() {
    if (closed_.load()) return ErrClosed();
    asio::dispatch(ex_, [self = shared_from_this()] {
      error_code ec;
      self->ws_.next_layer().next_layer().shutdown(tcp::socket::shutdown_send, ec);
    });
    return Ok();
  }

 private:
  // One direction's deadline and its lazily armed watchdog, which cancels
  // the pending operation (terminal cancellation) once the deadline passed.
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
    // Written from any thread, unlike the fields below. Holds ticks from ToRep.
    std::atomic<Clock::rep> deadline{0};  // 0: none
    // On the executor only:
    bool pending = false;
    // Set just before the watchdog cancels. Without it a passed deadline would look the same as a
    // cancellation by the awaiting coroutine.
    bool fired = false;
    TimePoint armed{};
    std::uint64_t gen = 0;
    asio::steady_timer timer;
    asio::cancellation_signal signal;
  };

  struct OpResult {
    error_code ec;
    std::size_t n = 0;
    bool fired = false;  // the deadline ended it
  };

  void SetDeadlineOf(Watch& w, TimePoint t) {
    // Stored before the dispatch, so an operation that starts in between already reads the new
    // value.
    w.deadline.store(ToRep(t));
    // A pending operation needs its watchdog moved; the next one arms its own.
    asio::dispatch(ex_, [wk = weak_from_this(), pw = &w] {
      // pw points into Impl, so it may be used only while this lock succeeds.
      auto self = wk.lock();
      if (!self || !pw->pending) return;
      // Clearing the deadline leaves the timer alone: when it wakes, OnWatchdog reads 0 and does
      // nothing.
      if (const Clock::rep dl = pw->deadline.load(); dl != 0) self->Arm(*pw, FromRep(dl));
    });
  }

  void Arm(Watch& w, TimePoint t) {
    if (closed_.load()) return;
    // An earlier timer is left in place, which makes moving a deadline later cheap. Armed for
    // second 10 and moved to second 40, it wakes at 10, sees 40 and arms itself again.
    if (w.armed != TimePoint{} && w.armed <= t) return;
    w.armed = t;
    // Changing the expiry cancels the old wait, but its handler still runs. The generation it
    // captured no longer matches, so it's ignored.
    const std::uint64_t gen = ++w.gen;
    w.timer.expires_at(t);
    w.timer.async_wait([wk = weak_from_this(), pw = &w, gen](error_code) {
      if (auto self = wk.lock()) self->OnWatchdog(*pw, gen);
    });
  }

  void OnWatchdog(Watch& w, std::uint64_t gen) {
    if (gen != w.gen) return;
    // Cleared before the checks below, since no timer is running now; a stale value would make the
    // next Arm believe one is.
    w.armed = TimePoint{};
    // Nothing is in flight, so there is nothing to cancel; the next Run arms its own watchdog.
    if (!w.pending) return;
    const Clock::rep dl = w.deadline.load();
    if (dl == 0) return;
    if (Clock::now() >= FromRep(dl)) {
      // Set before the signal, so Run finds it when the cancelled operation resumes.
      w.fired = true;
      w.signal.emit(asio::cancellation_type::terminal);
    } else {
      Arm(w, FromRep(dl));
    }
  }

  // Runs one operation under the deadline of `w`. `init(handler)` starts it
  // with a handler of signature void(error_code, size_t).
  template <class Init>
  asio::awaitable<OpResult> Run(Watch& w, Init init) {
    const Clock::rep dl = w.deadline.load();
    // An operation whose deadline has already passed isn't started at all and counts as ended by
    // the deadline.
    if (dl != 0 && Clock::now() >= FromRep(dl)) co_return OpResult{asio::error::timed_out, 0, true};
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [this, &w, &init](auto handler) {
          // The slot has to be read before the handler is moved into the operation below.
          auto outer = asio::get_associated_cancellation_slot(handler);
          if (outer.is_connected()) {
            // The awaiting coroutine's cancellation reaches the operation.
            outer.assign([pw = &w](asio::cancellation_type type) { pw->signal.emit(type); });
          }
          // Reset and marked pending before the deadline is read again: a setter running after
          // this finds a pending operation and arms the watchdog itself.
          w.fired = false;
          w.pending = true;
          if (const Clock::rep d = w.deadline.load(); d != 0) Arm(w, FromRep(d));
          // A signal has one slot, so a Watch serves one operation at a time. Pings therefore have
          // a Watch apart from the writes they may overlap.
          init(asio::bind_cancellation_slot(w.signal.slot(), std::move(handler)));
        },
        token);
    // From here on a late watchdog sees no pending operation and leaves the next one alone.
    w.pending = false;
    const bool fired = w.fired;
    w.fired = false;
    co_return OpResult{ec, n, fired};
  }

  Error OpError(error_code ec, bool fired) const {
    // Tested first, because closing the socket makes pending operations fail with assorted codes
    // that should all read as closed.
    if (closed_.load()) return ErrClosed();
    if (fired || ec == asio::error::timed_out) return Error::Timeout();
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error::Eof();
    return Error::FromCode(ec);
  }

  Error ReadError(error_code ec, bool fired) const {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      // A close frame without a code is reported as 1005, the code for no status received.
      const int code = reason.code == websocket::close_code::none ? 1005 : reason.code;
      const std::string_view text(reason.reason.data(), reason.reason.size());
      Error close(CloseErrorText(code, text), ec);
      // Going away and abnormal closure are returned bare; other codes, such as 1000, get the
      // prefix below.
      if (code == 1001 || code == 1006) return close;
      return Error::Wrap("WebSocket读取异常: {}", close);
    }
    if (ec == websocket::error::message_too_big) return ReadLimitError();
    // Only an end this side didn't cause counts as abnormal closure. After Close or a passed
    // deadline, OpError gives the matching error instead.
    if (!closed_.load() && !fired &&
        (ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset)) {
      // The TCP connection ended without a close frame.
      return Error(CloseErrorText(1006, "unexpected EOF"), asio::error::eof);
    }
    return OpError(ec, fired);
  }

  std::size_t Take(asio::mutable_buffer buf) {
    const std::size_t n = std::min(buf.size(), held_.size() - held_pos_);
    // A zero count skips memcpy, whose pointers must be valid even when nothing is copied.
    if (n > 0) {
      std::memcpy(buf.data(), static_cast<const char*>(held_.data().data()) + held_pos_, n);
    }
    held_pos_ += n;
    // The last bytes have been handed out, so the memory can go now rather than at the next Read.
    // With 5904 bytes held and a 4096-byte buffer, that's the second call, which takes 1808.
    if (held_pos_ == held_.size()) DropHeld();
    return n;
  }

  // Empties the held buffer; a large one is given back, so that an idle
  // connection does not keep the memory of its longest message.
  void DropHeld() {
    held_.clear();
    held_pos_ = 0;
    if (held_.capacity() > kKeepHeld) held_.shrink_to_fit();
  }

  asio::awaitable<Result<void>> WriteMessage(asio::const_buffer buf) {
    // Repeats the first failure, so no new message is started after a broken one.
    if (write_error_) co_return *write_error_;
    if (closed_.load()) co_return ErrClosed();
    auto [ec, n, fired] = co_await Run(write_, [this, buf](auto&& h) {
      ws_.async_write(buf, std::forward<decltype(h)>(h));
    });
    if (ec) {
      // A message cut short leaves the stream unusable for writing.
      write_error_ = OpError(ec, fired);
      co_return *write_error_;
    }
    co_return Ok();
  }

  static asio::awaitable<void> Heartbeat(std::shared_ptr<Impl> self) {
    // Each due time is the previous one plus the period, not the time a ping finished plus the
    // period, so slow pings don't shift the schedule.
    TimePoint next = Clock::now() + self->options_.ping_period;
    for (;;) {
      if (self->heartbeat_stopped_.load() || self->closed_.load()) co_return;
      self->heartbeat_.expires_at(next);
      auto [ec] = co_await self->heartbeat_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Checked again because the stop or the close may have come during the wait, whatever the
      // timer reported.
      if (self->heartbeat_stopped_.load() || self->closed_.load()) co_return;
      if (ec && ec != asio::error::operation_aborted) co_return;
      if (ec) continue;  // a stale cancellation; the stop flag decides
      next += self->options_.ping_period;
      // Stored directly, without SetDeadlineOf: no ping is pending at this point and Run arms the
      // watchdog itself.
      self->ping_.deadline.store(ToRep(Clock::now() + self->options_.ping_write_timeout));
      auto r = co_await self->Run(self->ping_, [s = self.get()](auto&& h) {
        s->ws_.async_ping({}, asio::append(std::forward<decltype(h)>(h), std::size_t{0}));
      });
      // A failed ping ends only the heartbeat. With no more pongs the read deadline stops moving,
      // and a pending read then times out.
      if (r.ec) co_return;
    }
  }

  asio::any_io_executor ex_;
  Stream ws_;
  const WSOptions options_;
  const bool client_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> heartbeat_stopped_{false};
  Watch read_, write_, ping_;
  asio::steady_timer heartbeat_;
  std::string local_, remote_;
  // The last message and how much of it was handed out (reading task only).
  beast::flat_buffer held_;
  std::size_t held_pos_ = 0;
  // Set by the first failed read, a passed deadline included, and never cleared.
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
};

// WSConnection

WSConnection::WSConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an explicit Close this returns ErrClosed, which is expected here and dropped.
WSConnection::~WSConnection() { (void)impl_->Close(); }

Result<void> WSConnection::Close() { return impl_->Close(); }

std::string WSConnection::LocalAddr() const { return impl_->local(); }

std::string WSConnection::RemoteAddr() const { return impl_->remote(); }

// The awaitable is lazy: it takes its own reference to Impl only when it starts, so this object
// must still exist when it's first awaited. The same holds for Write.
asio::awaitable<Result<std::size_t>> WSConnection::Read(asio::mutable_buffer buf) {
  return impl_->Read(buf);
}

asio::awaitable<Result<std::size_t>> WSConnection::Write(asio::const_buffer buf) {
  return impl_->Write(buf);
}

// The read setter's result speaks for both directions, since only that one reports a closed
// connection.
Result<void> WSConnection::SetDeadline(TimePoint t) {
  auto r = impl_->SetReadDeadline(t);
  impl_->SetWriteDeadline(t);
  return r;
}

Result<void> WSConnection::SetReadDeadline(TimePoint t) { return impl_->SetReadDeadline(t); }

// Succeeds even on a closed connection, where the next write fails by itself.
Result<void> WSConnection::SetWriteDeadline(TimePoint t) {
  impl_->SetWriteDeadline(t);
  return Ok();
}

void WSConnection::StopHeartbeat() { impl_->StopHeartbeat(); }

Result<void> WSServerConnection::CloseWrite() { return impl_->CloseWrite(); }

// WSTransport

WSTransport::WSTransport(std::string path, WSOptions options)
    : path_(std::move(path)), options_(options) {}

namespace {

// A client context per dial: the system's trust store (plus the optional
// extra file), the peer's certificate always verified.
Result<std::shared_ptr<ssl::context>> MakeTlsContext(const WSOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Error::Format("loading the system's trusted certificates: {}", ec.message());
  if (!options.extra_ca_file.empty()) {
    // Adds to the system's certificates rather than replacing them.
    ctx->load_verify_file(options.extra_ca_file, ec);
    if (ec) return Error::Format("loading {}: {}", options.extra_ca_file, ec.message());
  }
  // Checks the certificate chain; the match with the host name comes from the callback that DialWS
  // sets.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::FromCode(ec);
  return ctx;
}

asio::awaitable<Result<ConnectionPtr>> DialWS(DialContext ctx, std::string address,
                                              std::string path, WSOptions options) {
  auto fail = [](const Error& e) { return Error::Wrap("WebSocket连接失败: {}", e); };
  auto url = ParseURL(BuildURL(address, path));
  if (!url) co_return fail(url.error());
  std::shared_ptr<ssl::context> tls;
  std::string host;
  if (url->secure) {
    auto hp = SplitHostPort(url->dial);
    if (!hp) co_return fail(hp.error());
    host = hp->host;
    auto made = MakeTlsContext(options);
    if (!made) co_return fail(made.error());
    tls = std::move(*made);
  }

  TimePoint deadline = Clock::now() + options.handshake_timeout;
  if (ctx.deadline != TimePoint{} && ctx.deadline < deadline) deadline = ctx.deadline;
  auto dialed = co_await transport::tcp::DialTCP(DialContext{deadline}, url->dial, options.handshake_timeout);
  if (!dialed) co_return fail(dialed.error());
  // The dial took the addresses already; asking the socket again costs two
  // system calls per tunnel.
  std::string local = (*dialed)->LocalAddr(), remote = (*dialed)->RemoteAddr();
  tcp::socket socket = std::move((*dialed)->RawSocket());

  std::optional<StreamLayer> layer;
  if (tls) {
    layer.emplace(std::move(socket), tls);
    auto* s = layer->tls();
    // SNI only for names: an IP literal is not sent (the certificate is
    // still checked against it).
    error_code ipec;
    (void)asio::ip::make_address(host, ipec);
    if (ipec && !SSL_set_tlsext_host_name(s->native_handle(), host.c_str())) {
      co_return fail(Error::Format("TLS server name {}: {}", host,
                                   error_code(static_cast<int>(::ERR_get_error()),
                                              asio::error::get_ssl_category())
                                       .message()));
    }
    s->set_verify_callback(ssl::host_name_verification(host));
  } else {
    layer.emplace(std::move(socket));
  }
  auto impl = std::make_shared<WSConnection::Impl>(std::move(*layer), options, true,
                                                   std::move(local), std::move(remote));
  // Both directions of the handshake run under the read watch.
  (void)impl->SetReadDeadline(deadline);
  if (auto r = co_await impl->TlsHandshake(); !r) {
    (void)impl->Close();
    co_return fail(r.error());
  }
  if (auto r = co_await impl->Handshake(url->authority, url->target); !r) {
    (void)impl->Close();
    co_return fail(r.error());
  }
  // Armed now, so a server that never answers a ping cannot hold the
  // tunnel forever; every pong moves it on.
  (void)impl->SetReadDeadline(Clock::now() + options.pong_wait);
  impl->StartHeartbeat();
  co_return ConnectionPtr(std::make_unique<WSConnection>(std::move(impl)));
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> WSTransport::Dial(DialContext ctx, std::string address) {
  return DialWS(ctx, std::move(address), path_, options_);
}

// Server side

namespace {

// `local` and `remote` as for WSConnection::Impl.
asio::awaitable<Result<std::unique_ptr<WSServerConnection>>> AcceptWSWith(
    tcp::socket socket, WSListenerOptions options, std::string local, std::string remote) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto impl = std::make_shared<WSConnection::Impl>(StreamLayer(std::move(socket)), WSOptions{},
                                                   false, std::move(local), std::move(remote));
  impl->ws().read_message_max(options.max_message_size);
  (void)impl->SetReadDeadline(Clock::now() + options.accept_timeout);
  if (auto r = co_await impl->Accept(options.path); !r) {
    (void)impl->Close();
    co_return r.error();
  }
  // The client's heartbeat keeps pinging; the server sets no deadline.
  (void)impl->SetReadDeadline(TimePoint{});
  co_return std::make_unique<WSServerConnection>(std::move(impl));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WSServerConnection>>> AcceptWS(tcp::socket socket,
                                                                      WSListenerOptions options) {
  return AcceptWSWith(std::move(socket), std::move(options), {}, {});
}

// The acceptor is shared, so Serve and a queued close can go on using it after the listener is
// destroyed.
WSListener::WSListener(tcp::acceptor acceptor, WSListenerOptions options,
                       std::vector<asio::any_io_executor> workers)
    : acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))),
      options_(std::move(options)),
      workers_(std::move(workers)) {
  error_code ec;
  // Read back from the bound socket, so listening on port 0 shows the port the system picked.
  addr_ = EndpointText(acceptor_->local_endpoint(ec));
}

WSListener::~WSListener() { Close(); }

Result<std::unique_ptr<WSListener>> WSListener::Listen(const asio::any_io_executor& ex,
                                                       const std::string& address,
                                                       WSListenerOptions options,
                                                       std::vector<asio::any_io_executor> workers) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return Error::Format("listen {}: {}", address, ec.message());
  unsigned long port = 0;
  if (!hp->port.empty()) {
    char* end = nullptr;
    port = std::strtoul(hp->port.c_str(), &end, 10);
    // strtoul stops at the first character that isn't a digit, so "80a" leaves end at "a" and is
    // refused.
    if (*end != '\0' || port > 65535) return Error::Format("listen {}: invalid port", address);
  }
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run still linger. Each step
  // runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen {}: {}", address, ec.message());
  return std::unique_ptr<WSListener>(
      new WSListener(std::move(acceptor), std::move(options), std::move(workers)));
}

std::string WSListener::Addr() const { return addr_; }

// Closing makes a pending accept end with operation_aborted, on which Serve returns. The captured
// acceptor stays alive until the handler has run.
void WSListener::Close() {
  asio::dispatch(acceptor_->get_executor(), [a = acceptor_] {
    error_code ec;
    a->close(ec);
  });
}

asio::awaitable<void> WSListener::Serve(Session session, ErrorHook on_error) {
  const WSListenerOptions options = options_;
  const std::shared_ptr<tcp::acceptor> acceptor = acceptor_;
  const std::vector<asio::any_io_executor> workers = workers_;
  // Bound to one address, every accepted socket has it as its own: no need
  // to ask each one.
  error_code lec;
  const tcp::endpoint bound = acceptor->local_endpoint(lec);
  const std::string local = !lec && !bound.address().is_unspecified() ? EndpointText(bound) : "";
  std::size_t next = 0;
  for (;;) {
    // A worker is serial already; a strand would only add a queue.
    asio::any_io_executor ex = workers.empty() ? asio::make_strand(acceptor->get_executor())
                                               : workers[next++ % workers.size()];
    // accept() hands back the peer's address, so no getpeername follows.
    tcp::endpoint peer;
    auto [ec, socket] =
        co_await acceptor->async_accept(ex, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: the connection stays queued, so
      // pause rather than spin on it.
      asio::steady_timer pause(acceptor->get_executor(), kAcceptRetryPause);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(
        ex,
        [](tcp::socket s, WSListenerOptions o, Session sess, ErrorHook hook, std::string local,
           std::string peer_text) -> asio::awaitable<void> {
          auto conn = co_await AcceptWSWith(std::move(s), std::move(o), std::move(local), peer_text);
          if (!conn) {
            if (hook) hook(peer_text, conn.error());
            co_return;
          }
          co_await sess(std::move(*conn));
        }(std::move(socket), options, session, on_error, local, EndpointText(peer)),
        asio::detached);
  }
}

}  // namespace torva::transport::ws
