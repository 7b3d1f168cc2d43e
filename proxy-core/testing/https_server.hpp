// Test helper: a small HTTPS/1.1 server on 127.0.0.1 that answers every
// request with a handler, on threads of its own. Keep-alive, chunked bodies
// and SNI work as in real servers; a few counters let tests see how clients
// use their connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "testing/tls_certs.hpp"

namespace torva::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The connection a request came on.
struct HttpsPeer {
  std::uint64_t connection = 0;  // 1, 2, ... in accept order
  std::string server_name;       // SNI; empty when the client sent none
};

// A response with a body; Content-Length is filled in when sent.
HttpResponse MakeResponse(http::status status, std::string body,
                          std::string_view content_type = "text/plain");

class HttpsServer {
 public:
  // Runs as a coroutine on the connection's strand, so it may wait.
  using Handler = std::function<asio::awaitable<HttpResponse>(HttpRequest, HttpsPeer)>;
  using SyncHandler = std::function<HttpResponse(const HttpRequest&, const HttpsPeer&)>;
  static Handler Sync(SyncHandler fn);

  struct Options {
    TlsIdentity identity;  // certificate chain and key the server presents
    int threads = 1;
    // Bound on each handshake, request read and response write.
    std::chrono::milliseconds io_timeout{10000};
  };

  // Listens on 127.0.0.1 (a free port) at once. A response without
  // Content-Length and not chunked gets its length filled in; the
  // connection is kept open while both sides want it.
  HttpsServer(Options options, Handler handler);
  ~HttpsServer();  // stops serving; abandons handlers still running
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" followed by `target`.
  std::string Url(std::string_view target = "/") const;

  std::size_t Accepted() const;  // TCP connections accepted so far
  std::size_t Open() const;      // connections not yet closed
  std::size_t Requests() const;  // requests read so far

  // Drops, without a TLS close, every connection as soon as it waits for
  // its next request, the way servers shed idle keep-alive connections.
  void CloseIdleConnections();
  // Waits until Open() == n, at most `limit`.
  bool WaitOpen(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torva::testing
