// The few asynchronous tools the desktop side's waiting operations share:
// a pause on the runtime's timer, an asynchronous lock whose waiters hold
// no thread, and running one such operation to its end from plain code.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <optional>
#include <utility>

namespace zarvik {

template <class T>
using Task = boost::asio::awaitable<T>;

// Waits `d` on the timer of the calling coroutine's executor.
inline Task<void> Pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A mutual-exclusion lock for coroutines: a waiter is suspended, not
// blocked, and waiters get the lock in order of arrival. try_lock and
// unlock may be called from any thread.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<void> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock guard(mu_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            Resume(std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

  bool try_lock() {
    std::lock_guard guard(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock to the first waiter, if any.
  void unlock() {
    std::unique_ptr<WaiterBase> next;
    {
      std::lock_guard guard(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Resume();
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void Resume() = 0;
  };
  // A waiter keeps its runtime from running out of work until the handler
  // has been posted to it: the runtime's owner may end it as soon as the
  // waiter's task is done, while the unlocking thread is still in post().
  template <class H>
  struct Waiter final : WaiterBase {
    explicit Waiter(H h) : handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {}
    void Resume() override {
      boost::asio::post(work.get_executor(), std::move(handler));
      work.reset();
    }
    H handler;
    decltype(boost::asio::make_work_guard(std::declval<H&>())) work;
  };
  // Resumes the waiter on its own executor, never inside the caller.
  template <class H>
  static void Resume(H handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, std::move(handler));
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

// Holds an AsyncMutex until it goes out of scope.
class AsyncLock {
 public:
  static Task<AsyncLock> Take(AsyncMutex& mutex) {
    co_await mutex.lock();
    co_return AsyncLock(mutex);
  }
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&&) = delete;
  ~AsyncLock() {
    if (mutex_ != nullptr) mutex_->unlock();
  }

 private:
  explicit AsyncLock(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncMutex* mutex_;
};

// Runs `task` on a fresh single-thread runtime on this thread until it ends:
// the blocking form, for plain callers and tests.
inline void RunSync(Task<void> task) {
  boost::asio::io_context io;
  // A waiter of an AsyncMutex is parked outside the runtime: without this
  // the runtime would run out of work and return while the task waits.
  auto busy = boost::asio::make_work_guard(io);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    busy.reset();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

namespace async_detail {
template <class T>
Task<void> Keep(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace async_detail

template <class T>
T RunSync(Task<T> task) {
  std::optional<T> out;
  RunSync(async_detail::Keep(std::move(task), out));
  return std::move(*out);
}

}  // namespace zarvik
