#include "transport/block_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace torva::transport {

namespace {

constexpr int kMaxThreads = 4;
std::atomic<int> running{0};
// How often a waiting thread looks whether it was stopped.
constexpr int kPollMs = 100;

Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

}  // namespace

struct BlockThread::State {
  std::mutex mu;
  std::condition_variable cv;  // the thread waits for work or stop
  bool stop = false;
  int free = kBlocks;          // reading: blocks it may still read ahead
  std::deque<Block> blocks;    // read and not taken / queued and not written
  std::optional<Error> end;    // reading: the stream's end; writing: the failure

  // Posts to the relay's executor while the relay's side lives: the
  // executor's context may be gone once it has.
  void Wake() {
    std::lock_guard lk(wake_mu);
    if (wake) wake();
  }
  std::mutex wake_mu;
  std::function<void()> wake;

  bool Stopped() {
    std::lock_guard lk(mu);
    return stop;
  }
};

struct BlockThread::Waker {
  explicit Waker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

namespace {

void ReadLoop(const std::shared_ptr<BlockThread::State>& s, int fd) {
  for (;;) {
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->free > 0 || s->stop; });
      if (s->stop) return;
    }
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kPollMs);
    if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(BlockThread::kBlockSize);
    const ssize_t n = pr < 0 ? -1 : ::recv(fd, data.get(), BlockThread::kBlockSize, MSG_DONTWAIT);
    const int err = errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) continue;
    {
      std::lock_guard lk(s->mu);
      if (n > 0) {
        s->blocks.emplace_back(std::move(data), static_cast<std::size_t>(n));
        --s->free;
      } else {
        s->end = n == 0 ? Error::Eof() : SystemError(err);
      }
    }
    s->Wake();
    if (n <= 0) return;
  }
}

void WriteLoop(const std::shared_ptr<BlockThread::State>& s, int fd) {
  for (;;) {
    const std::uint8_t* data;
    std::size_t len;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return !s->blocks.empty() || s->stop; });
      if (s->stop) return;
      // Stays queued until written: only this thread removes blocks.
      data = s->blocks.front().first.get();
      len = s->blocks.front().second;
    }
    for (std::size_t off = 0; off < len;) {
      const ssize_t n = ::send(fd, data + off, len - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, kPollMs);
        if (s->Stopped()) return;
        continue;
      }
      {
        std::lock_guard lk(s->mu);
        s->end = SystemError(err);
      }
      s->Wake();
      return;
    }
    {
      std::lock_guard lk(s->mu);
      s->blocks.pop_front();
    }
    s->Wake();
  }
}

}  // namespace

std::unique_ptr<BlockThread> BlockThread::Start(Kind kind, int fd,
                                                const asio::any_io_executor& ex) {
  if (running.fetch_add(1) >= kMaxThreads) {
    running.fetch_sub(1);
    return nullptr;
  }
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    running.fetch_sub(1);
    return nullptr;
  }
  auto state = std::make_shared<State>();
  auto waker = std::make_shared<Waker>(ex);
  state->wake = [ex, w = std::weak_ptr<Waker>(waker)] {
    asio::post(ex, [w] {
      if (auto k = w.lock()) k->timer.cancel();
    });
  };
  try {
    std::thread([state, own, kind] {
      if (kind == Kind::kRead) {
        ReadLoop(state, own);
      } else {
        WriteLoop(state, own);
      }
      ::close(own);
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    ::close(own);
    running.fetch_sub(1);
    return nullptr;
  }
  return std::unique_ptr<BlockThread>(new BlockThread(std::move(state), std::move(waker)));
}

BlockThread::BlockThread(std::shared_ptr<State> state, std::shared_ptr<Waker> waker)
    : state_(std::move(state)), waker_(std::move(waker)) {}

BlockThread::~BlockThread() {
  {
    std::lock_guard lk(state_->wake_mu);
    state_->wake = nullptr;
  }
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_one();
}

std::deque<BlockThread::Block> BlockThread::Take(std::optional<Error>& end) {
  std::lock_guard lk(state_->mu);
  std::deque<Block> out;
  out.swap(state_->blocks);
  // The end counts only once every block before it is taken.
  end = state_->end;
  return out;
}

void BlockThread::Done() {
  {
    std::lock_guard lk(state_->mu);
    ++state_->free;
  }
  state_->cv.notify_one();
}

bool BlockThread::Put(Block& block) {
  {
    std::lock_guard lk(state_->mu);
    if (static_cast<int>(state_->blocks.size()) >= kBlocks) return false;
    state_->blocks.push_back(std::move(block));
  }
  state_->cv.notify_one();
  return true;
}

bool BlockThread::Drained() {
  std::lock_guard lk(state_->mu);
  return state_->blocks.empty();
}

std::optional<Error> BlockThread::Failure() {
  std::lock_guard lk(state_->mu);
  return state_->end;
}

asio::awaitable<void> BlockThread::Wait(std::chrono::milliseconds limit) {
  // What the thread did before this wait began shows in the caller's next
  // look (it is posted to this executor, which runs this coroutine), so no
  // wake-up is lost between a look and the wait.
  waker_->timer.expires_after(limit);
  (void)co_await waker_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace torva::transport
