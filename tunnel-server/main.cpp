// tunnel-server: the far end of the client's tunnel, for local testing and
// development. Usage: tunnel-server -config FILE
//
// Prints "tunnel-server listening on IP:PORT (TRANSPORT)" once it accepts
// connections; stops on SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/fd_limit.hpp"
#include "listener.hpp"
#include "logger/logger.hpp"
#include "server_config.hpp"
#include "session.hpp"

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-config" || a == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else {
      fmt::print(stderr, "usage: {} -config FILE\n", argv[0]);
      return 2;
    }
  }
  if (path.empty()) {
    fmt::print(stderr, "usage: {} -config FILE\n", argv[0]);
    return 2;
  }
  auto cfg = tunnel_server::LoadServerConfig(path);
  if (!cfg) {
    fmt::print(stderr, "tunnel-server: {}\n", cfg.error().message());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  torva::RaiseOpenFileLimit();

  torva::logger::Logger log(cfg->log_level);
  // One event loop per thread; a tunnel stays on the loop it was given.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::any_io_executor> workers;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    workers.push_back(loops.back()->get_executor());
  }
  boost::asio::io_context& io = *loops[0];
  auto listener = tunnel_server::MakeListener(io.get_executor(), *cfg, log, workers);
  if (!listener) {
    fmt::print(stderr, "tunnel-server: {}\n", listener.error().message());
    return 1;
  }
  const tunnel_server::ServerConfig& conf = *cfg;
  auto session = [&conf, &log](tunnel_server::TunnelConnPtr conn) {
    return tunnel_server::RunSession(std::move(conn), conf, log);
  };
  boost::asio::co_spawn(io, (*listener)->Serve(session), boost::asio::detached);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*listener)->Close();
    for (auto& loop : loops) loop->stop();
  });

  std::string ready = fmt::format("tunnel-server listening on {} ({})\n", (*listener)->Addr(),
                                  conf.transport);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    pool.emplace_back([l = loops[i].get()] {
      auto work = boost::asio::make_work_guard(*l);
      l->run();
    });
  }
  io.run();
  for (auto& t : pool) t.join();
  // Tunnels still open are cut when the process ends.
  std::_Exit(0);
}
