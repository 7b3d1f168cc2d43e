#include "doh/https_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <deque>
#include <mutex>

#include "doh/host_port.hpp"
#include "lookup/lookup.hpp"

namespace torva::doh {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// With this token an awaited operation returns its error code in a tuple instead of throwing, so
// each result has to be checked.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The host as it appears in a URL or Host header.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// One TLS connection with everything that goes with it. The strand orders
// the connection's I/O; the pool hands a connection to one exchange at a time.
struct Conn {
  // Members are built in the order they are declared, so ctx and strand exist before stream uses
  // them.
  Conn(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> c, std::string k)
      : ctx(std::move(c)),
        strand(asio::make_strand(ex)),
        stream(strand, *ctx),
        idle_timer(strand),
        key(std::move(k)) {}

  // Closes the socket without a TLS shutdown and ignores the error, so closing twice does no harm.
  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }

  std::shared_ptr<ssl::context> ctx;  // outlives the SSL object
  asio::strand<asio::any_io_executor> strand;
  beast::ssl_stream<beast::tcp_stream> stream;
  asio::steady_timer idle_timer;  // touched only under the pool's lock
  // Kept with the connection because a read may fetch bytes beyond the current response.
  beast::flat_buffer buffer;
  // Host and port joined by a space, as built in Get; Take reuses a connection only if this is
  // equal.
  std::string key;
  std::uint64_t idle_gen = 0;  // guarded by the pool's lock
};

struct Attempt {
  Result<HttpsResponse> result{Error("no exchange made")};
  bool reusable = false;
  // Failed before any byte of the response: safe to send again elsewhere.
  bool before_response = false;
};

Error TlsError(SSL* ssl, const beast::error_code& ec) {
  // A failed certificate check gives a more telling message than the general handshake error, so
  // it is looked at first.
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    return Error(
        fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(v)), ec);
  }
  return Error(fmt::format("tls: {}", ec.message()), ec);
}

// One request and its response on `c`, on the connection's strand. A fresh
// connection is dialled and its TLS session set up first. Everything ends at
// `deadline`.
asio::awaitable<Attempt> Exchange(std::shared_ptr<Conn> c, std::string url_text, HttpsUrl url,
                                  http::request<http::empty_body> req, bool fresh,
                                  Clock::time_point deadline, std::size_t max_body) {
  Attempt a;
  auto fail = [&](Error e) {
    a.result = Error::Wrap("Get \"{}\": {}", url_text, std::move(e));
    return std::move(a);
  };
  auto io_error = [&](const beast::error_code& ec) {
    if (ec == beast::error::timeout || Clock::now() >= deadline) return fail(Error::Timeout());
    return fail(Error::FromCode(ec));
  };
  auto& tcp_stream = beast::get_lowest_layer(c->stream);

  if (fresh) {
    // On the lookup pool, waited for until the deadline at most.
    lookup::Query query{url.host, url.port};
    auto answer = co_await lookup::Lookup(std::move(query), deadline);
    if (answer.error) co_return io_error(answer.error);
    std::vector<tcp::endpoint> results;
    for (const auto& e : answer.endpoints) results.emplace_back(e.address, e.port);

    tcp_stream.expires_at(deadline);
    auto [cec, ep] = co_await tcp_stream.async_connect(results, nothrow);
    if (cec) co_return io_error(cec);
    beast::error_code nd;
    tcp_stream.socket().set_option(tcp::no_delay(true), nd);  // requests are small and sent whole

    SSL* s = c->stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool set;
    if (IsIP(url.host)) {
      set = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
    } else {
      // SNI carries names only, never address literals.
      set = SSL_set_tlsext_host_name(s, url.host.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) == 1;
    }
    if (!set) co_return fail(Error::Format("tls: cannot check the server name {}", url.host));
    auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::client, nothrow);
    if (hec) {
      if (hec == beast::error::timeout || Clock::now() >= deadline) co_return io_error(hec);
      co_return fail(TlsError(s, hec));
    }
  }

  tcp_stream.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(c->stream, req, nothrow);
  if (wec) {
    a.before_response = true;
    co_return io_error(wec);
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  auto [rec, rn] = co_await http::async_read(c->stream, c->buffer, parser, nothrow);
  tcp_stream.expires_never();
  if (rec) {
    a.before_response = !parser.got_some();
    if (rec == http::error::body_limit) {
      co_return fail(Error::Format("response body larger than {} bytes", max_body));
    }
    co_return io_error(rec);
  }
  auto& res = parser.get();
  a.reusable = res.keep_alive() && parser.is_done();
  a.result = HttpsResponse{res.result_int(), std::move(res.body())};
  co_return a;
}

}  // namespace

// Held by shared pointer because a running Get keeps its own reference and can outlast the client.
// The idle timers hold only weak ones.
struct HttpsClient::Impl : std::enable_shared_from_this<HttpsClient::Impl> {
  HttpsClientOptions opt;
  std::shared_ptr<ssl::context> ctx;

  std::mutex mu;
  std::deque<std::shared_ptr<Conn>> idle;  // oldest first
  bool closed = false;

  // Only builds the object; Exchange must be called with fresh set to connect it.
  std::shared_ptr<Conn> Fresh(const asio::any_io_executor& ex, const std::string& key) {
    return std::make_shared<Conn>(ex, ctx, key);
  }

  // The most recently parked connection to `key`, or none.
  std::shared_ptr<Conn> Take(const std::string& key) {
    std::lock_guard lock(mu);
    // Searches from the newest end, where a connection has been idle for the shortest time and is
    // least likely to have been closed by the server.
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if ((*it)->key != key) continue;
      auto c = *it;
      idle.erase(it);
      // The handler may already be queued when this cancels it; Expire then finds the connection
      // gone from the list and does nothing.
      c->idle_timer.cancel();
      return c;
    }
    return nullptr;
  }

  // Parks a connection for reuse; the oldest goes when the pool is full.
  void Put(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu);
    // A request that finishes after CloseAll ends up here, so its connection is closed instead of
    // parked.
    if (closed || opt.max_idle == 0) {
      c->Close();
      return;
    }
    // The limit counts connections to all hosts together, so the one evicted may belong to another
    // key.
    if (idle.size() >= opt.max_idle) {
      auto old = std::move(idle.front());
      idle.pop_front();
      old->idle_timer.cancel();
      old->Close();
    }
    // If a connection is parked as generation 1, taken, and parked again as 2, a late expiry
    // carrying 1 no longer matches.
    auto gen = ++c->idle_gen;
    c->idle_timer.expires_after(opt.idle_timeout);
    // The handler owns a reference to the connection that owns the timer, so code that removes a
    // connection early must cancel the timer to release it.
    c->idle_timer.async_wait([w = weak_from_this(), c, gen](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->Expire(c, gen);
    });
    idle.push_back(std::move(c));
  }

  // Closes a connection that stayed idle for its whole idle time; one taken
  // (or parked again) meanwhile carries another generation and stays.
  void Expire(const std::shared_ptr<Conn>& c, std::uint64_t gen) {
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (*it == c && c->idle_gen == gen) {
        idle.erase(it);
        c->Close();
        return;
      }
    }
  }

  // Reaches parked connections only; those in use are closed when Put sees the closed flag.
  void CloseAll() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& c : idle) {
      c->idle_timer.cancel();
      c->Close();
    }
    idle.clear();
  }
};

Result<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Error::Format("invalid https URL {:?}: {}", std::string(url), why);
  };
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !IEquals(url.substr(0, kScheme.size()), kScheme)) {
    return bad("scheme must be https");
  }
  std::string_view rest = url.substr(kScheme.size());
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Without a path or query, end is npos and the whole rest is the authority.
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information not allowed");

  HttpsUrl u;
  u.text = std::string(url);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    u.host = std::string(authority.substr(1, close - 1));
    // Brackets are accepted only around an IPv6 literal, so "[example.com]" is refused.
    if (!IsIPv6(u.host)) return bad("bracketed host is no IPv6 address");
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after host");
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an unbracketed "2001:db8::1" gives host "2001" and port
    // "db8::1", which fails the port check.
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad("missing host");
  if (u.host.find_first_of(" \t\r\n[]") != std::string::npos) return bad("invalid host");
  if (port.empty()) {
    u.port = "443";
  } else {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsing must reach the end of the text, so "80x" is refused although its digits form a valid
    // number.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    // Writing the number back drops leading zeros: "0443" becomes "443" and so shares the pool key
    // and Host header of the default port.
    u.port = std::to_string(value);
  }
  // Whitespace or a line break in the target would break up the request line.
  if (target.find_first_of(" \t\r\n") != std::string_view::npos) return bad("invalid path");
  u.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return u;
}

HttpsClient::HttpsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait for running requests; they finish on their own reference to Impl.
HttpsClient::~HttpsClient() { impl_->CloseAll(); }

Result<std::unique_ptr<HttpsClient>> HttpsClient::New(HttpsClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  try {
    impl->ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Error::Format("tls: cannot create client context: {}", e.what());
  }
  SSL_CTX_set_min_proto_version(impl->ctx->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  impl->ctx->set_default_verify_paths(ec);
  if (ec) return Error::Wrap("tls: cannot load the system trust store: {}", Error::FromCode(ec));
  if (!impl->opt.ca_file.empty()) {
    // Adds to the system's certificates rather than replacing them.
    impl->ctx->load_verify_file(impl->opt.ca_file, ec);
    if (ec) {
      return Error::Wrap("tls: cannot load CA file {}: {}", impl->opt.ca_file, Error::FromCode(ec));
    }
  }
  impl->ctx->set_verify_mode(ssl::verify_peer);
  // OpenSSL caches each certificate's extension data on first use; fill the
  // cache of every trusted certificate now, while only this thread sees the
  // store, instead of from concurrent handshakes later.
  X509_STORE* store = SSL_CTX_get_cert_store(impl->ctx->native_handle());
  // The store keeps ownership of the list and its certificates, so nothing is freed here.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Null for entries that are no certificates, such as revocation lists.
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      // Purpose -1 tests no particular use and just fills the cache.
      X509_check_purpose(x, -1, 0);
    }
  }
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

// url must stay valid until the coroutine ends, because it is read again for a second attempt. The
// path comes from target, not from url.target.
asio::awaitable<Result<HttpsResponse>> HttpsClient::Get(const HttpsUrl& url, std::string target,
                                                        Headers headers) {
  // This copy keeps the pool and TLS context alive if the client is destroyed while the request is
  // suspended.
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  // Set once, so a second attempt gets only the time that is left.
  auto deadline = Clock::now() + impl->opt.timeout;

  std::string host_header =
      url.port == "443" ? UrlHost(url.host) : JoinHostPort(url.host, url.port);
  std::string url_text = "https://" + host_header + target;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header);
  // Runs after the Host header is set, and set replaces a field of the same name, so the caller
  // can override it and the last duplicate wins.
  for (const auto& [name, value] : headers) req.set(name, value);

  std::string key = url.host + " " + url.port;
  auto conn = impl->Take(key);
  bool reused = conn != nullptr;
  if (!conn) conn = impl->Fresh(ex, key);
  // Runs Exchange on the connection's strand, then resumes this coroutine on its own executor.
  Attempt a = co_await asio::co_spawn(
      conn->strand, Exchange(conn, url_text, url, req, !reused, deadline, impl->opt.max_body),
      asio::use_awaitable);
  // A parked connection may have been closed by the server meanwhile.
  if (!a.result && reused && a.before_response && Clock::now() < deadline) {
    conn = impl->Fresh(ex, key);
    a = co_await asio::co_spawn(
        conn->strand, Exchange(conn, url_text, url, req, true, deadline, impl->opt.max_body),
        asio::use_awaitable);
  }
  // A connection that is not parked is closed when its last reference goes away.
  if (a.result && a.reusable) impl->Put(std::move(conn));
  co_return std::move(a.result);
}

}  // namespace torva::doh
