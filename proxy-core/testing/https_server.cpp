/*
 * Serves HTTPS on loopback with coroutines run by a pool of threads. Accept gives each connection
 * its own strand and starts Serve on it, which does the handshake and then loops over reading a
 * request, awaiting the handler and writing the response. Counters are atomic and the session map
 * is guarded by a mutex, because other threads read them; a session's idle flags are touched only
 * on its strand. CloseIdleConnections therefore posts its work to those strands instead of closing
 * sockets directly.
 */
#include "testing/https_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace torva::testing {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so Serve and
// Accept can branch on it.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Taking the parameters by value stores them in the coroutine frame, so the handler, request and
// peer live until the call finishes, whatever happens to the caller's copies.
asio::awaitable<HttpResponse> CallSync(std::shared_ptr<HttpsServer::SyncHandler> fn,
                                       HttpRequest req, HttpsPeer peer) {
  co_return (*fn)(req, peer);
}

struct Session {
  Session(tcp::socket s, ssl::context& ctx) : stream(std::move(s), ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  // Strand only: waiting for a request with nothing buffered; asked to close
  // when next idle.
  bool idle = false;
  bool close_when_idle = false;
};

}  // namespace

HttpResponse MakeResponse(http::status status, std::string body, std::string_view content_type) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

HttpsServer::Handler HttpsServer::Sync(SyncHandler fn) {
  auto p = std::make_shared<SyncHandler>(std::move(fn));
  return
      [p](HttpRequest req, HttpsPeer peer) { return CallSync(p, std::move(req), std::move(peer)); };
}

// Declaration order matters: the io_context goes before the objects that
// live on it and after everything its abandoned coroutines still touch.
struct HttpsServer::Impl {
  Options opt;
  Handler handler;
  ssl::context ctx{ssl::context::tls_server};
  std::atomic<std::size_t> accepted{0}, open{0}, requests{0};
  std::mutex mu;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  int port = 0;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  // Undoes the session's registration however the coroutine ends.
  struct Registration {
    Impl* impl;
    std::uint64_t id;
    // Also runs when the io_context destroys a suspended coroutine, so mu, sessions and open must
    // still exist then.
    ~Registration() {
      {
        std::lock_guard lock(impl->mu);
        impl->sessions.erase(id);
      }
      impl->open--;
    }
  };

  asio::awaitable<void> Serve(tcp::socket socket) {
    auto s = std::make_shared<Session>(std::move(socket), ctx);
    std::uint64_t id = ++accepted;
    open++;
    {
      std::lock_guard lock(mu);
      // The map holds a weak pointer, so being listed does not keep a finished session alive.
      sessions[id] = s;
    }
    Registration reg{this, id};
    auto& tcp_stream = beast::get_lowest_layer(s->stream);
    beast::error_code nd;
    tcp_stream.socket().set_option(tcp::no_delay(true), nd);

    tcp_stream.expires_after(opt.io_timeout);
    auto [hec] = co_await s->stream.async_handshake(ssl::stream_base::server, nothrow);
    if (hec) co_return;
    HttpsPeer peer;
    peer.connection = id;
    if (const char* sni =
            SSL_get_servername(s->stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      peer.server_name = sni;
    }

    beast::flat_buffer buffer;
    for (;;) {
      // Bytes left in the buffer belong to a request the client has already sent, so the
      // connection does not count as idle and that request is served before any requested close.
      s->idle = buffer.size() == 0;
      if (s->idle && s->close_when_idle) break;
      tcp_stream.expires_after(opt.io_timeout);
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB (1 << 20 is 1,048,576 bytes) makes the read fail, and the connection
      // closes without a response.
      parser.body_limit(1 << 20);
      auto [rec, rn] = co_await http::async_read(s->stream, buffer, parser, nothrow);
      s->idle = false;
      if (rec) break;
      requests++;
      // The handler may take longer than io_timeout, so the timer is off while it runs and is set
      // again for the write.
      tcp_stream.expires_never();
      HttpRequest req = parser.release();
      bool keep = req.keep_alive();
      HttpResponse res = co_await handler(std::move(req), peer);
      // The version is set before keep_alive is consulted, because the default depends on it:
      // HTTP/1.1 stays open unless Connection says close. Either side can end the connection, so a
      // handler returning Connection: close stops the loop after this write.
      res.version(11);
      keep = keep && res.keep_alive();
      res.keep_alive(keep);
      // A length or chunked encoding chosen by the handler is left as it is.
      if (res.find(http::field::content_length) == res.end() && !res.chunked()) {
        res.prepare_payload();
      }
      tcp_stream.expires_after(opt.io_timeout);
      auto [wec, wn] = co_await http::async_write(s->stream, res, nothrow);
      if (wec || !keep) break;
    }
    beast::error_code ec;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp_stream.close();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket(asio::make_strand(ioc));
      auto [ec] = co_await acceptor.async_accept(socket, nothrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // The executor is copied out first because the socket is moved from in the next call. It is
      // the strand made above, so a connection's steps never overlap even with several threads.
      auto ex = socket.get_executor();
      asio::co_spawn(ex, Serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }
};

HttpsServer::HttpsServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(options);
  m.handler = std::move(handler);
  m.ctx.use_certificate_chain(asio::buffer(m.opt.identity.cert_pem));
  m.ctx.use_private_key(asio::buffer(m.opt.identity.key_pem), ssl::context::pem);
  // Fill OpenSSL's lazily cached certificate data before threads share it.
  X509_check_purpose(SSL_CTX_get0_certificate(m.ctx.native_handle()), -1, 0);
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(m.ctx.native_handle(), &chain);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i)
    X509_check_purpose(sk_X509_value(chain, i), -1, 0);

  // Port 0 asks the system for a free port, which can be read back only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();

  // Keeps run() from returning in the threads when no operation is pending.
  m.work.emplace(m.ioc.get_executor());
  asio::co_spawn(m.ioc, m.Accept(), [](std::exception_ptr) {});
  // A threads value of zero or less still starts one thread, without which nothing would be
  // served.
  for (int i = 0; i < std::max(1, m.opt.threads); ++i) {
    m.threads.emplace_back([&m] { m.ioc.run(); });
  }
}

HttpsServer::~HttpsServer() {
  Impl& m = *impl_;
  m.work.reset();
  // Stopping makes run() return without waiting for handlers. Joining before anything is destroyed
  // ensures that no thread is still using Impl when its members go.
  m.ioc.stop();
  for (auto& t : m.threads) t.join();
  beast::error_code ec;
  m.acceptor.close(ec);
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::Url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

std::size_t HttpsServer::Accepted() const { return impl_->accepted; }
std::size_t HttpsServer::Open() const { return impl_->open; }
std::size_t HttpsServer::Requests() const { return impl_->requests; }

void HttpsServer::CloseIdleConnections() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, w] : impl_->sessions) {
      // Sessions that have already ended fail to lock and are skipped. The strong pointers keep
      // the others alive until the posted work has run.
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->stream.get_executor(), [s] {
      if (!s->idle) {
        s->close_when_idle = true;  // still busy with a request
        return;
      }
      // Closing the socket fails the pending read in Serve, which then leaves its loop and undoes
      // the registration, so Open() falls shortly after this and not at once.
      beast::error_code ec;
      beast::get_lowest_layer(s->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s->stream).socket().close(ec);
    });
  }
}

bool HttpsServer::WaitOpen(std::size_t n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  // The count is checked before the clock, so a zero limit still succeeds if n is already reached.
  while (Open() != n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace torva::testing
