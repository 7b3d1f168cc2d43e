// The executors the commands run on while the application lives: a shared
// pool for quick commands, one queue for backend calls and one for tunnel
// operations. Ending it abandons what is still in flight, so the process can
// end as soon as its window has closed.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <functional>

#include "lib/dispatcher.hpp"

namespace zarvik {

class AppRuntime {
 public:
  // `abandon` is called first on Shutdown: it makes a waiting backend call
  // give up (JsonRpcClient::Abandon).
  explicit AppRuntime(std::function<void()> abandon = {});
  ~AppRuntime();
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  Lanes lanes();

  // Queued tasks are dropped unanswered; a task already running finishes
  // (a backend call gives up within about a second), then the threads end.
  // Idempotent.
  void Shutdown();

 private:
  std::function<void()> abandon_;
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool backend_{1};
  boost::asio::thread_pool tunnel_{1};
  bool shut_ = false;
};

}  // namespace zarvik
