// Test helper: a TCP destination on 127.0.0.1 in a process of its own, so
// its sockets count against its own descriptor limit and not the test's.
// The child is a single-threaded epoll loop forked from the test; create it
// before the test starts threads of its own.
#pragma once

#include <sys/types.h>

namespace torva::testing {

class EchoProcess {
 public:
  enum class Mode {
    // Each connection starts with a 4-byte big-endian count; the bytes after
    // it are sent back until that many have been, then the connection is
    // closed (so the end travels from the far end back to the client).
    // kForever as the count: never closed from this side.
    kEcho,
    // Reads once, then closes with SO_LINGER 0 (a TCP reset).
    kReset,
  };
  static constexpr unsigned kForever = 0xFFFFFFFFu;

  explicit EchoProcess(Mode mode = Mode::kEcho);
  ~EchoProcess();  // kills the child and reaps it
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace torva::testing
