// A small HTTPS/1.1 GET client with a pool of idle TLS connections: the
// server certificate is checked against the trust store (with host name and
// SNI), one time limit covers connect, TLS, request and answer, bodies are
// bounded, redirects are not followed and no proxy is consulted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace torva::doh {

namespace asio = boost::asio;

struct HttpsUrl {
  std::string host;    // name or IP literal, without brackets
  std::string port;    // "443" when the URL names none
  std::string target;  // path and query, at least "/"
  std::string text;    // the URL as given
};

// Accepts https://host[:port][/path][?query] only.
Result<HttpsUrl> ParseHttpsUrl(std::string_view url);

struct HttpsClientOptions {
  std::chrono::milliseconds timeout{5000};  // whole exchange, connect included
  std::size_t max_idle = 10;                // idle connections kept, in total
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_body = 64 * 1024;
  std::string ca_file;  // extra trusted roots (PEM) beside the system's
};

struct HttpsResponse {
  unsigned status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpsClient {
 public:
  static Result<std::unique_ptr<HttpsClient>> New(HttpsClientOptions options);
  ~HttpsClient();  // closes the idle connections
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // GET of `target` on the URL's server. Safe to call from several
  // coroutines and threads at once; connections are bound to the caller's
  // executor's execution context.
  asio::awaitable<Result<HttpsResponse>> Get(const HttpsUrl& url, std::string target,
                                             Headers headers);

  struct Impl;

 private:
  explicit HttpsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace torva::doh
