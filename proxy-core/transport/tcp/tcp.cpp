/*
 * Opens TCP connections and wraps them so that reads and writes each run under their own rolling
 * timeout. A dial splits and checks the address, turns it into endpoints (directly for an IP
 * literal, through the lookup pool otherwise), then tries these in order on one socket object
 * until one connects or time runs out. The winning socket is tuned and handed to a connection
 * object, which renews the deadline of the direction concerned before passing each operation on.
 * One overall deadline covers both lookup and connecting.
 */
#include "transport/tcp/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <optional>
#include <vector>

#include "lookup/lookup.hpp"
#include "transport/address.hpp"

namespace torva::transport::tcp {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Carries the timed_out code as well as the text, so callers can tell a timeout without parsing
// the message. `where` is the whole address before any attempt is made and a single endpoint
// afterwards.
Error DialTimeout(std::string_view where) {
  return Error(fmt::format("dial tcp {}: i/o timeout", where), asio::error::timed_out);
}

// The deadline of one attempt when `remaining` addresses are left: each
// gets an equal share of what is left, at least 2 s.
TimePoint PartialDeadline(TimePoint now, TimePoint deadline, std::size_t remaining) {
  // With 30 s left and 3 addresses the first gets 10 s. With 5 s left and 4 addresses the share of
  // 1.25 s is raised to 2 s, so later addresses may get no turn. With 1 s left the result is that
  // 1 s, never past the overall deadline. `remaining` must not be zero, as it is the divisor.
  constexpr Clock::duration kSaneMinimum = std::chrono::seconds(2);
  const Clock::duration left = deadline - now;
  Clock::duration timeout = left / static_cast<Clock::rep>(remaining);
  if (timeout < kSaneMinimum) timeout = left < kSaneMinimum ? left : kSaneMinimum;
  return now + timeout;
}

// A numeric port; nullopt when it is a service name to look up.
struct PortText {
  bool numeric = false;
  int value = 0;
};

// "443" gives numeric with 443, "http" gives non-numeric, and so does "80a", since one non-digit
// is enough. A sign counts as a non-digit too. The upper limit is left to the caller: "70000"
// comes back as numeric 70000.
PortText ParsePort(std::string_view port) {
  PortText p;
  if (port.empty()) {  // an empty port means port 0
    p.numeric = true;
    return p;
  }
  long long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return p;
    v = v * 10 + (c - '0');
    // Clamping inside the loop keeps v from overflowing however many digits follow; the result
    // still exceeds 65535 and is refused by DialTCP.
    if (v > 1000000) v = 1000000;  // only "too big" matters from here on
  }
  p.numeric = true;
  p.value = static_cast<int>(v);
  return p;
}

// Resolves with the system resolver on the lookup pool. At the deadline (or
// on cancellation) the dial stops waiting; a blocking getaddrinfo cannot be
// interrupted and finishes on its pool thread for nobody.
asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(const std::string& host,
                                                            const std::string& port,
                                                            TimePoint deadline) {
  lookup::Query query{host, port};
  // `host` and `port` are references used again after this suspension, so the caller must keep the
  // strings alive until the coroutine ends. DialTCP does so by awaiting it at once.
  auto answer = co_await lookup::Lookup(std::move(query), deadline);
  if (answer.error == asio::error::timed_out) {
    co_return Error(fmt::format("dial tcp: lookup {}: i/o timeout", host), asio::error::timed_out);
  }
  if (answer.error) {
    co_return Error(fmt::format("dial tcp: lookup {}: {}", host, answer.error.message()),
                    answer.error);
  }
  std::vector<tcp::endpoint> eps;
  for (const auto& e : answer.endpoints) eps.emplace_back(e.address, e.port);
  // An empty answer becomes an error here, so a successful result holds at least one endpoint.
  // DialTCP's final return relies on that.
  if (eps.empty()) {
    co_return Error(fmt::format("dial tcp: lookup {}: no such host", host),
                    asio::error::host_not_found);
  }
  co_return eps;
}

template <int Level, int Name>
using IntOption = asio::detail::socket_option::integer<Level, Name>;

// Keep-alive with idle time and interval of 30 s, no-delay on. Failures are
// ignored: the connection works without them.
void TuneSocket(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // The socket options take whole seconds as an int.
  const int secs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kKeepAlivePeriod).count());
#if defined(TCP_KEEPIDLE)
  s.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
#elif defined(TCP_KEEPALIVE)
  // Some systems, macOS among them, use this name for the idle time.
  s.set_option(IntOption<IPPROTO_TCP, TCP_KEEPALIVE>(secs), ec);
#endif
#if defined(TCP_KEEPINTVL)
  s.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
#endif
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<SocketConn>>> DialTCP(DialContext ctx, std::string address,
                                                             Clock::duration connect_timeout) {
  auto ex = co_await asio::this_coro::executor;
  TimePoint deadline = Clock::now() + connect_timeout;
  // The zero instant means no deadline and must be excluded first; compared as a time it would lie
  // in the past and end the dial at once.
  if (ctx.deadline != TimePoint{} && ctx.deadline < deadline) deadline = ctx.deadline;

  auto hp = SplitHostPort(address);
  if (!hp) co_return Error::Format("dial tcp: {}", hp.error());
  const PortText port = ParsePort(hp->port);
  if (port.numeric && port.value > 65535) {
    co_return Error::Format("dial tcp: address {}: invalid port", hp->port);
  }
  if (Clock::now() >= deadline) co_return DialTimeout(address);

  std::vector<tcp::endpoint> eps;
  error_code ec;
  const auto ip = asio::ip::make_address(hp->host, ec);
  // Both parts must be literal to skip the lookup: an IP address with a service name such as
  // "http" still needs the port resolved.
  if (!ec && port.numeric) {
    // The cast loses nothing, because ports above 65535 were refused above.
    eps.emplace_back(ip, static_cast<unsigned short>(port.value));
  } else {
    auto r = co_await Resolve(hp->host, hp->port, deadline);
    if (!r) co_return r.error();
    eps = std::move(*r);
  }

  auto conn = std::make_unique<SocketConn>(ex);
  std::optional<Error> first;
  for (std::size_t i = 0; i < eps.size(); ++i) {
    const TimePoint now = Clock::now();
    if (now >= deadline) {
      // An earlier address's failure is kept, as it says more than running out of time.
      if (!first) first = DialTimeout(EndpointText(eps[i]));
      break;
    }
    (void)conn->SetWriteDeadline(PartialDeadline(now, deadline, eps.size() - i));
    // The attempt is bounded by the write deadline set just before it, which is renewed for each
    // address.
    auto r = co_await conn->Connect(eps[i]);
    // The attempt's deadline is cleared on success, or it would still apply to the new
    // connection's later writes.
    if (r) {
      (void)conn->SetWriteDeadline(TimePoint{});
      TuneSocket(conn->RawSocket());
      co_return std::move(conn);
    }
    const Error& e = r.error();
    // The code is kept along with the new text, so callers can still test for the cause.
    Error wrapped =
        e.IsTimeout()
            ? DialTimeout(EndpointText(eps[i]))
            : Error(fmt::format("dial tcp {}: connect: {}", EndpointText(eps[i]), e.message()),
                    e.code());
    if (!first) first = std::move(wrapped);
    if (e.code() == asio::error::operation_aborted) break;  // the caller cancelled
  }
  // `first` is set here: there is at least one endpoint, and every pass through the loop returns a
  // connection or leaves an error in it.
  co_return std::move(*first);
}

// TCPConnection

TCPConnection::TCPConnection(std::unique_ptr<SocketConn> conn, Clock::duration read_timeout,
                             Clock::duration write_timeout)
    : conn_(std::move(conn)),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      lastActivity_(Clock::now()) {}

Result<void> TCPConnection::Close() { return conn_->Close(); }

std::string TCPConnection::LocalAddr() const { return conn_->LocalAddr(); }

std::string TCPConnection::RemoteAddr() const { return conn_->RemoteAddr(); }

asio::awaitable<Result<std::size_t>> TCPConnection::Read(asio::mutable_buffer buf) {
  (void)conn_->SetReadDeadline(Clock::now() + read_timeout_);
  auto r = co_await conn_->Read(buf);
  // Only moved bytes count as activity; an error or end of stream leaves the time as it was.
  if (r && *r > 0) updateActivity();
  co_return r;
}

asio::awaitable<Result<void>> TCPConnection::WaitReadable() {
  (void)conn_->SetReadDeadline(Clock::now() + read_timeout_);
  // This is a plain function, not a coroutine, so the deadline starts when it is called rather
  // than when the result is awaited. Waiting does not count as activity.
  return conn_->WaitReadable();
}

asio::awaitable<Result<void>> TCPConnection::WaitWritable() {
  (void)conn_->SetWriteDeadline(Clock::now() + write_timeout_);
  return conn_->WaitWritable();
}

asio::awaitable<Result<std::size_t>> TCPConnection::Write(asio::const_buffer buf) {
  (void)conn_->SetWriteDeadline(Clock::now() + write_timeout_);
  auto r = co_await conn_->Write(buf);
  if (r && *r > 0) updateActivity();
  co_return r;
}

asio::awaitable<Result<void>> TCPConnection::WriteTwo(asio::const_buffer head,
                                                     asio::const_buffer body) {
  (void)conn_->SetWriteDeadline(Clock::now() + write_timeout_);
  auto r = co_await conn_->WriteTwo(head, body);
  // The result carries no byte count, but success means everything was written, so the sizes tell
  // whether any bytes moved.
  if (r && head.size() + body.size() > 0) updateActivity();
  co_return r;
}

Result<void> TCPConnection::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }

Result<void> TCPConnection::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }

Result<void> TCPConnection::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }

TimePoint TCPConnection::LastActivity() const {
  std::lock_guard lk(mu_);
  return lastActivity_;
}

void TCPConnection::updateActivity() {
  std::lock_guard lk(mu_);
  lastActivity_ = Clock::now();
}

// TCPTransport

TCPTransport::TCPTransport(Clock::duration read_timeout, Clock::duration write_timeout,
                           Clock::duration connect_timeout)
    : read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      connect_timeout_(connect_timeout) {}

namespace {

// The connect timeout ends with the dial, while the other two go into the connection and govern
// its later reads and writes.
asio::awaitable<Result<ConnectionPtr>> DialConnection(DialContext ctx, std::string address,
                                                      Clock::duration read_timeout,
                                                      Clock::duration write_timeout,
                                                      Clock::duration connect_timeout) {
  auto conn = co_await DialTCP(ctx, std::move(address), connect_timeout);
  if (!conn) co_return conn.error();
  co_return ConnectionPtr(
      std::make_unique<TCPConnection>(std::move(*conn), read_timeout, write_timeout));
}

}  // namespace

// Not a coroutine itself: the settings are copied into the dial's frame, so
// the dial does not depend on the transport object staying alive.
asio::awaitable<Result<ConnectionPtr>> TCPTransport::Dial(DialContext ctx, std::string address) {
  return DialConnection(ctx, std::move(address), read_timeout_, write_timeout_, connect_timeout_);
}

}  // namespace torva::transport::tcp
