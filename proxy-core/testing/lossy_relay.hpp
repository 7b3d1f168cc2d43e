// Test helper: a UDP relay on 127.0.0.1 that drops datagrams at random, so
// that retransmission and FEC recovery are really exercised, and can show
// a test what the client sent. Whoever sent to it last is "the client"
// (a client that dials again comes from a new port); what the client sends
// goes to the target and the target's answers to the client. Runs on a
// thread of its own; stops in its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace torva::testing {

class LossyRelay {
 public:
  // Each datagram the client sends, on the relay's thread.
  using Tap = std::function<void(std::string_view datagram)>;
  // `loss`: drop probability per datagram, both directions.
  LossyRelay(std::uint16_t target_port, double loss, std::uint32_t seed = 1, Tap tap = nullptr)
      : rng_(seed), tap_(std::move(tap)) {
    set_loss(loss);
    front_ = Bind(0);
    back_ = Bind(0);
    std::memset(&target_, 0, sizeof target_);
    target_.sin_family = AF_INET;
    target_.sin_port = htons(target_port);
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(Port(front_)); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded() const { return forwarded_; }
  // Drop probability from now on (e.g. 1.0: the link goes dead).
  void set_loss(double loss) { loss_ppm_ = static_cast<int>(loss * 1000000); }

 private:
  static int Bind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int buf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
  }
  static std::uint16_t Port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool Drop() {
    const int l = loss_ppm_.load();
    if (l <= 0) return false;
    return static_cast<int>(rng_() % 1000000) < l;
  }
  // Sends on or drops one datagram, as the loss rate decides.
  void Pass(int fd, const char* data, ssize_t n, const sockaddr_in& to) {
    if (Drop()) {
      ++dropped_;
      return;
    }
    ++forwarded_;
    ::sendto(fd, data, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  void Run() {
    char buf[2048];
    bool have_client = false;
    sockaddr_in client{};
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (;;) {
          sockaddr_in from{};
          socklen_t flen = sizeof from;
          const ssize_t n = ::recvfrom(front_, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &flen);
          if (n < 0) break;
          client = from;
          have_client = true;
          if (tap_) tap_(std::string_view(buf, static_cast<std::size_t>(n)));
          Pass(back_, buf, n, target_);
        }
      }
      if (fds[1].revents & POLLIN) {
        for (;;) {
          const ssize_t n = ::recv(back_, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 0) break;
          if (have_client) Pass(front_, buf, n, client);
        }
      }
    }
  }

  std::atomic<int> loss_ppm_{0};
  std::mt19937 rng_;
  Tap tap_;
  int front_ = -1, back_ = -1;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0}, forwarded_{0};
  std::thread thread_;
};

}  // namespace torva::testing
