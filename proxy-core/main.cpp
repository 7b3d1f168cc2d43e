// torva-client: serves SOCKS5 on 127.0.0.1 and carries traffic through the
// authenticated tunnel. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/client.hpp"
#include "client/options.hpp"
#include "common/fd_limit.hpp"
#include "config/config.hpp"

namespace {

void Print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = torva::client::ParseOptions(argc > 0 ? argv[0] : "torva-client", args);
  if (opts.exit_code) {
    Print(stderr, opts.output);
    return *opts.exit_code;
  }

  auto cfg = torva::config::LoadConfig(opts.config_path);
  if (!cfg) {
    Print(stderr, fmt::format("加载配置失败: {}\n", cfg.error()));
    return 1;
  }

  torva::RaiseOpenFileLimit();

  // Signals are taken by sigwait in this thread only; block them before any
  // other thread exists so none of them gets one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // One event loop per thread: a connection lives on one loop from accept
  // to close, so its handlers never hop between threads.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::any_io_executor> workers;
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    workers.push_back(loops.back()->get_executor());
  }
  for (auto& loop : loops) {
    pool.emplace_back([io = loop.get()] {
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    });
  }

  torva::client::Client client(std::move(*cfg), std::move(workers));
  if (auto r = client.Start(); !r) {
    Print(stderr, fmt::format("启动客户端失败: {}\n", r.error()));
    std::_Exit(1);  // nothing is stopped first
  }

  Print(stdout, "Torva 客户端正在运行，按 Ctrl+C 停止...\n");
  int sig = 0;
  sigwait(&stop_signals, &sig);

  Print(stdout, "\n正在停止客户端...\n");
  (void)client.Stop();
  Print(stdout, "客户端已停止\n");
  // Connections still being served are cut when the process ends.
  std::_Exit(0);
}
