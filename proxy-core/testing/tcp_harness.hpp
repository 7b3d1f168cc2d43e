// Test helpers for the stream transports: run a coroutine to its end, and a
// small loopback TCP server whose sessions run as plain blocking code on a
// thread of their own.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace torva::testing {

namespace asio = boost::asio;

// Runs the coroutine `f()` on a fresh io_context served by `threads` threads
// (more than one: the coroutine's executor is not serialised) and returns
// its value. An exception from the coroutine (CO_ASSERT_*) is rethrown, so
// the test fails with its text.
template <class F>
auto RunCoro(F&& f, int threads = 1) {
  using Awaitable = std::invoke_result_t<F&>;
  using T = typename Awaitable::value_type;
  asio::io_context io;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await f();
          out = true;
        } else {
          out.emplace(co_await f());
        }
      },
      [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Fatal assertions inside coroutines (gtest's ASSERT_* return, which a
// coroutine cannot): they throw, RunCoro rethrows, the test fails.
struct CoAssertFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
#define CO_ASSERT_TRUE(cond)                                                          \
  do {                                                                                \
    if (!(cond))                                                                      \
      throw ::torva::testing::CoAssertFailure(std::string(__FILE__) + ":" +           \
                                              std::to_string(__LINE__) + ": " #cond); \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
// A Result that must hold a value; its error text is reported otherwise.
#define CO_ASSERT_OK(result)                                          \
  do {                                                                \
    const auto& co_assert_r_ = (result);                              \
    if (!co_assert_r_.ok())                                           \
      throw ::torva::testing::CoAssertFailure(                        \
          std::string(__FILE__) + ":" + std::to_string(__LINE__) +    \
          ": " #result " failed: " + co_assert_r_.error().message()); \
  } while (0)

// A connected pair of TCP sockets on `host` (a loopback address), both
// bound to `ex`: {client side, server side}.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TcpSocketPair(
    const asio::any_io_executor& ex, const std::string& host = "127.0.0.1");

// Whether the loopback address `host` ("127.0.0.1", "::1") can be bound.
bool CanBind(const std::string& host);

// A TCP listener on host:0 that accepts up to `connections` clients, one
// after the other, and runs `session` with each accepted socket on the
// server's thread. The destructor shuts the listener and a running session's
// socket down (so blocked reads end) and joins the thread.
class TcpTestServer {
 public:
  using Socket = asio::ip::tcp::socket;
  using Session = std::function<void(Socket&)>;

  TcpTestServer(const std::string& host, Session session, int connections = 1);
  ~TcpTestServer();
  TcpTestServer(const TcpTestServer&) = delete;
  TcpTestServer& operator=(const TcpTestServer&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;
  // Waits until `n` sessions have ended, at most `limit`.
  bool WaitSessions(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Serve(Session session, int connections);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string host_;
  unsigned short port_ = 0;
  std::mutex mu_;
  int session_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> finished_{0};
  std::thread thread_;
};

// Blocking helpers for sessions; each returns what it got before an error
// or the end of the stream.
std::string ReadUntil(asio::ip::tcp::socket& s, const std::string& delim);
std::string ReadExactly(asio::ip::tcp::socket& s, std::size_t n);
std::string ReadToEnd(asio::ip::tcp::socket& s);
bool WriteAll(asio::ip::tcp::socket& s, const std::string& data);

}  // namespace torva::testing
