/*
 * Owns the command thread pools and ends them in a fixed order: abandon, stop, join.
 */
#include "lib/app_runtime.hpp"

namespace zarvik {

AppRuntime::AppRuntime(std::function<void()> abandon) : abandon_(std::move(abandon)) {}

AppRuntime::~AppRuntime() { Shutdown(); }

Lanes AppRuntime::lanes() { return Lanes{tasks_.get_executor(), backend_.get_executor(), tunnel_.get_executor()}; }

void AppRuntime::Shutdown() {
  if (shut_) return;
  shut_ = true;
  if (abandon_) abandon_();
  // All pools are stopped before the first join, so none starts queued work while another is
  // awaited.
  for (auto* pool : {&tasks_, &backend_, &tunnel_}) pool->stop();
  for (auto* pool : {&tasks_, &backend_, &tunnel_}) pool->join();
}

}  // namespace zarvik
