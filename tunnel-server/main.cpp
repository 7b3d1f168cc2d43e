// tunnel-server: the far end of the client's tunnel, for local testing and
// development. Usage: tunnel-server -config FILE
//
// Prints "tunnel-server listening on IP:PORT (TRANSPORT)" once it accepts
// connections; stops on SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>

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

  torva::logger::Logger log(cfg->log_level);
  boost::asio::io_context io;
  auto listener = tunnel_server::MakeListener(io.get_executor(), *cfg, log);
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
    io.stop();
  });

  std::string ready = fmt::format("tunnel-server listening on {} ({})\n", (*listener)->Addr(),
                                  conf.transport);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  io.run();
  return 0;
}
