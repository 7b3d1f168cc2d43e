#include "transport/splice.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <boost/system/error_code.hpp>

namespace torva::transport {

namespace {

#if defined(__linux__)
struct PipePool {
  // Pipes are only held while bytes are in flight, so a few per thread
  // serve every connection; more are closed rather than kept.
  static constexpr std::size_t kKeep = 16;
  std::vector<std::pair<int, int>> free;
  ~PipePool() {
    for (auto [r, w] : free) {
      ::close(r);
      ::close(w);
    }
  }
};

PipePool& Pool() {
  thread_local PipePool pool;
  return pool;
}

Error SystemError() {
  return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
}
#endif

}  // namespace

#if defined(__linux__)

bool SpliceAvailable() { return true; }

SplicePipe::SplicePipe() {
  // A splice into a socket whose peer has gone raises SIGPIPE and cannot be
  // told not to (there is no MSG_NOSIGNAL for it); the failure comes back
  // as EPIPE all the same, so the signal is ignored.
  static const bool sigpipe_ignored = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGPIPE, &sa, nullptr) == 0;
  }();
  (void)sigpipe_ignored;
  auto& pool = Pool();
  if (!pool.free.empty()) {
    fds_[0] = pool.free.back().first;
    fds_[1] = pool.free.back().second;
    pool.free.pop_back();
    return;
  }
  if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // A bigger pipe moves more per call; the default size is fine too.
  (void)::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
}

SplicePipe::~SplicePipe() {
  if (fds_[0] < 0) return;
  auto& pool = Pool();
  // A pipe with bytes left in it (the transfer failed) is of no use again.
  if (held == 0 && pool.free.size() < PipePool::kKeep) {
    pool.free.emplace_back(fds_[0], fds_[1]);
    return;
  }
  ::close(fds_[0]);
  ::close(fds_[1]);
}

Result<std::size_t> SplicePipe::Fill(int from, std::size_t max) {
  for (;;) {
    const ssize_t n =
        ::splice(from, nullptr, fds_[1], nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return Error::Eof();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return SystemError();
  }
}

Result<std::size_t> SplicePipe::Drain(int to) {
  for (;;) {
    const ssize_t n =
        ::splice(fds_[0], nullptr, to, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      held -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return SystemError();
  }
}

#else

bool SpliceAvailable() { return false; }
SplicePipe::SplicePipe() = default;
SplicePipe::~SplicePipe() = default;
Result<std::size_t> SplicePipe::Fill(int, std::size_t) { return Error("splice: unsupported"); }
Result<std::size_t> SplicePipe::Drain(int) { return Error("splice: unsupported"); }

#endif

}  // namespace torva::transport
