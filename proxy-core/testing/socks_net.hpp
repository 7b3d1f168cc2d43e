// Test helper: blocking sockets on 127.0.0.1 whose every wait is bounded,
// for driving the SOCKS5 server and playing the far end of a tunnel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torva::testing {

using SocksBytes = std::vector<std::uint8_t>;

inline SocksBytes SocksBytesOf(const std::string& s) { return SocksBytes(s.begin(), s.end()); }

class SocksFd {
 public:
  SocksFd() = default;
  explicit SocksFd(int fd) : fd_(fd) {}
  SocksFd(SocksFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocksFd& operator=(SocksFd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~SocksFd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 protected:
  // True when the descriptor is readable within `limit`.
  bool WaitReadable(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  int fd_ = -1;
};

inline sockaddr_in SocksLoopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One TCP stream.
class SocksTcp : public SocksFd {
 public:
  using SocksFd::SocksFd;

  static SocksTcp Dial(int port) {
    SocksTcp c(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = SocksLoopback(port);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.Close();
    return c;
  }

  bool Send(const SocksBytes& b) const {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void ShutdownWrite() const { ::shutdown(fd_, SHUT_WR); }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Exactly n bytes; none when the stream ends or `limit` passes first.
  std::optional<SocksBytes> ReadExact(std::size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    SocksBytes out(n);
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(left)) return std::nullopt;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  // Everything up to the end of the stream; none when `limit` passes first.
  std::optional<SocksBytes> ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    SocksBytes out;
    std::uint8_t buf[65536];
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(left)) return std::nullopt;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0) return out;  // a reset ends the stream too
      if (r == 0) return out;
      out.insert(out.end(), buf, buf + r);
    }
  }

  // True when the stream ends (end or reset, no byte before it) within `limit`.
  bool EndsWithin(std::chrono::milliseconds limit) const {
    auto rest = ReadToEnd(limit);
    return rest && rest->empty();
  }
  // True when nothing at all arrives, not even the end, during `d`.
  bool QuietFor(std::chrono::milliseconds d) const { return !WaitReadable(d); }
};

class SocksTcpListener : public SocksFd {
 public:
  SocksTcpListener() : SocksFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = SocksLoopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // The next connection; an invalid one when none comes within `limit`.
  SocksTcp Accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    if (!WaitReadable(limit)) return SocksTcp();
    return SocksTcp(::accept(fd_, nullptr, nullptr));
  }

 private:
  int port_ = 0;
};

class SocksUdp : public SocksFd {
 public:
  SocksUdp() : SocksFd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    auto a = SocksLoopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  bool SendTo(int port, const SocksBytes& b) const {
    auto a = SocksLoopback(port);
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
  }
  // The next datagram and its sender's port; none within `limit`.
  std::optional<std::pair<SocksBytes, int>> Recv(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    if (!WaitReadable(limit)) return std::nullopt;
    SocksBytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(std::move(buf), static_cast<int>(ntohs(from.sin_port)));
  }

 private:
  int port_ = 0;
};

// A length-prefixed frame: 4 bytes of big-endian length, then the payload.
inline SocksBytes SocksFrame(const SocksBytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  SocksBytes f = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Reads one frame from the far end of a tunnel; none on end or time-out.
inline std::optional<SocksBytes> SocksReadFrame(const SocksTcp& c,
                                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto head = c.ReadExact(4, limit);
  if (!head) return std::nullopt;
  const std::size_t n = std::size_t{(*head)[0]} << 24 | std::size_t{(*head)[1]} << 16 |
                        std::size_t{(*head)[2]} << 8 | (*head)[3];
  if (n == 0) return SocksBytes{};
  return c.ReadExact(n, limit);
}

}  // namespace torva::testing
