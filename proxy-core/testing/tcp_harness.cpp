/*
 * Blocking TCP helpers for tests, built around a server that runs a caller's session function on
 * its own thread, one connection at a time. The constructor binds and listens before starting
 * Serve, so clients may connect at once. Serve and the destructor share stopping_ and session_fd_,
 * which let a blocked session be woken for shutdown. The read and write functions work on any
 * connected socket and report errors through short results or false.
 */
#include "testing/tcp_harness.hpp"

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace torva::testing {

using asio::ip::tcp;
using boost::system::error_code;

bool CanBind(const std::string& host) {
  asio::io_context io;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  tcp::acceptor a(io);
  a.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) return false;
  // Port 0 lets the system pick a free port, so a busy port cannot make a usable address look
  // unavailable.
  a.bind(tcp::endpoint(addr, 0), ec);
  return !ec;
}

std::pair<tcp::socket, tcp::socket> TcpSocketPair(const asio::any_io_executor& ex,
                                                  const std::string& host) {
  const tcp::endpoint ep(asio::ip::make_address(host), 0);
  tcp::acceptor acceptor(ex, ep);
  tcp::socket client(ex);
  // Works on one thread because the acceptor already listens: the system completes the handshake
  // in the backlog, and accept collects it afterwards. Accepting first would block forever.
  client.connect(acceptor.local_endpoint());
  tcp::socket server(ex);
  acceptor.accept(server);
  return {std::move(client), std::move(server)};
}

TcpTestServer::TcpTestServer(const std::string& host, Session session, int connections)
    : acceptor_(io_), host_(host) {
  const auto addr = asio::ip::make_address(host);
  const tcp::endpoint ep(addr, 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, since Serve uses the listening acceptor at once.
  thread_ = std::thread(
      [this, session = std::move(session), connections] { Serve(session, connections); });
}

TcpTestServer::~TcpTestServer() {
  // Set before the lock is taken: either the descriptor is already published and gets shut down
  // below, or Serve sees the flag right after publishing it.
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    if (session_fd_ >= 0) ::shutdown(session_fd_, SHUT_RDWR);
  }
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Returns only once the running session function does; the shutdowns above end its blocking
  // socket calls but cannot interrupt other waits.
  thread_.join();
}

std::string TcpTestServer::address() const {
  // A colon marks an IPv6 host, which needs brackets: "::1" with port 8080 gives "[::1]:8080".
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

bool TcpTestServer::WaitSessions(int n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (finished_.load() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TcpTestServer::Serve(Session session, int connections) {
  for (int i = 0; i < connections && !stopping_; ++i) {
    tcp::socket s(io_);
    error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu_);
      session_fd_ = s.native_handle();
      if (stopping_) ::shutdown(session_fd_, SHUT_RDWR);
    }
    session(s);
    {
      std::lock_guard lk(mu_);
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // since been reused.
      session_fd_ = -1;
    }
    s.close(ec);
    // Counted after the close, so WaitSessions returning true means those sockets are closed.
    ++finished_;
  }
}

std::string ReadUntil(tcp::socket& s, const std::string& delim) {
  std::string out;
  char c;
  error_code ec;
  // The size test comes first to keep the subtraction from wrapping. Reading single bytes leaves
  // everything after the delimiter in the socket for the next read.
  while (out.size() < delim.size() ||
         out.compare(out.size() - delim.size(), delim.size(), delim) != 0) {
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
    out.push_back(c);
  }
  return out;
}

std::string ReadExactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  error_code ec;
  // An early end gives a shorter string: asking for 10 when 4 arrive returns 4.
  const std::size_t got = asio::read(s, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

std::string ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

bool WriteAll(tcp::socket& s, const std::string& data) {
  error_code ec;
  asio::write(s, asio::buffer(data), ec);
  return !ec;
}

}  // namespace torva::testing
