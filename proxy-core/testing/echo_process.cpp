/*
 * Runs a loopback TCP server in a forked child that echoes or resets its connections. The
 * constructor binds and listens before forking, so the port is known to the parent and clients can
 * queue before the child's loop starts. The child then stays in Serve, which keeps one Pending per
 * connection, indexed by descriptor, and switches each echoing connection between waiting to read
 * and waiting to write. Parent and child share no memory after the fork; the destructor ends the
 * child with a signal.
 */
#include "testing/echo_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace torva::testing {

namespace {

struct Pending {
  std::string data;  // unsent bytes
  std::size_t off = 0;
  unsigned char header[4];
  int header_got = 0;
  std::uint64_t left = 0;  // bytes still to echo once the header is in
  // True once the whole count has been taken in, even if some echoed bytes still wait in data, so
  // the loop checks that data is flushed before closing.
  bool Done() const { return header_got == 4 && left == 0; }
};

void Watch(int ep, int fd, std::uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(ep, op, fd, &ev);
}

void ResetClose(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send a reset instead of the
  // normal FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The child's whole life: level-triggered epoll, one buffer of unsent bytes
// per connection; reading pauses while a connection has unsent bytes, so a
// slow reader holds back its own writer and nothing else.
[[noreturn]] void Serve(int listener, EchoProcess::Mode mode) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) _exit(3);
  Watch(ep, listener, EPOLLIN, EPOLL_CTL_ADD);
  std::vector<Pending> pending;
  std::vector<char> buf(64 * 1024);
  std::vector<epoll_event> events(256);
  // Clearing the slot matters because the kernel reuses descriptor numbers. It also resets the
  // object that p refers to, so callers go straight on to the next event.
  auto drop = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    if (static_cast<std::size_t>(fd) < pending.size()) pending[fd] = Pending{};
  };
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(4);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        // Accepting until failure needs the listener to be non-blocking; otherwise the last
        // accept4 would stall every connection.
        for (;;) {
          int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;  // EAGAIN, or out of descriptors: the backlog keeps the rest
          if (static_cast<std::size_t>(c) >= pending.size()) pending.resize(c + 1024);
          pending[c] = Pending{};
          Watch(ep, c, EPOLLIN, EPOLL_CTL_ADD);
        }
        continue;
      }
      Pending& p = pending[fd];
      if (!p.data.empty()) {
        // epoll reports errors and hang-ups even when only EPOLLOUT was requested.
        if (!(events[i].events & EPOLLOUT)) {  // hang-up or error with bytes still unsent
          drop(fd);
          continue;
        }
        ssize_t w = send(fd, p.data.data() + p.off, p.data.size() - p.off, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          drop(fd);
          continue;
        }
        if (w > 0) p.off += static_cast<std::size_t>(w);
        if (p.off == p.data.size()) {
          p.data.clear();
          p.off = 0;
          if (p.Done()) {
            drop(fd);
          } else {
            Watch(ep, fd, EPOLLIN, EPOLL_CTL_MOD);
          }
        }
        continue;
      }
      // One read per event is enough: with level triggering, bytes beyond the 64 KiB buffer are
      // reported again by the next epoll_wait.
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        drop(fd);
        continue;
      }
      if (mode == EchoProcess::Mode::kReset) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ResetClose(fd);
        continue;
      }
      const char* at = buf.data();
      std::size_t got = static_cast<std::size_t>(r);
      // The count may arrive split over several reads, so header_got persists between events.
      // Bytes 00 00 01 02 give 258, and whatever follows them in the same read is already payload.
      while (p.header_got < 4 && got > 0) {
        p.header[p.header_got++] = static_cast<unsigned char>(*at++);
        --got;
        if (p.header_got == 4) {
          // The first byte is widened before the shift, since a value of 0x80 or more shifted by
          // 24 would not fit an int.
          p.left = (std::uint64_t{p.header[0]} << 24) | (p.header[1] << 16) | (p.header[2] << 8) |
                   p.header[3];
          if (p.left == EchoProcess::kForever) p.left = UINT64_MAX;
        }
      }
      if (p.header_got < 4) continue;
      const std::size_t echo = static_cast<std::size_t>(std::min<std::uint64_t>(got, p.left));
      // left drops by what was read for echoing, not by what was sent. With left 10 and 10 bytes
      // read, it becomes 0; if send takes 4, the other 6 go to data and the connection closes only
      // after they leave.
      if (p.left != UINT64_MAX) p.left -= echo;
      ssize_t w = echo == 0 ? 0 : send(fd, at, echo, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN) {
        drop(fd);
        continue;
      }
      if (w < 0) w = 0;
      if (static_cast<std::size_t>(w) < echo) {
        p.data.assign(at + w, at + echo);
        p.off = 0;
        Watch(ep, fd, EPOLLOUT, EPOLL_CTL_MOD);
      } else if (p.Done()) {
        drop(fd);
      }
    }
  }
}

}  // namespace

EchoProcess::EchoProcess(Mode mode) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("echo: socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so bind picks a free one and getsockname writes it back into a.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("echo: bind/listen");
  }
  port_ = ntohs(a.sin_port);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fd);
    throw std::runtime_error("echo: fork");
  }
  if (pid_ == 0) {
    // Never outlive the test, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(0);
    Serve(fd, mode);
  }
  close(fd);  // the child holds the listener
}

EchoProcess::~EchoProcess() {
  // The guard matters because kill with -1, the initial value of pid_, would signal every process
  // the caller is allowed to signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace torva::testing
