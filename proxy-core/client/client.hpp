// The proxy core's hub: owns every long-lived component, opens the SOCKS5
// listener on the loopback interface and gives each accepted connection its
// own task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "client/tunnel.hpp"
#include "config/config.hpp"
#include "fakedns/fakedns.hpp"
#include "routing/router.hpp"
#include "doh/resolver.hpp"
#include "logger/logger.hpp"
#include "socks5/handler.hpp"
#include "transport/transport.hpp"

namespace torva::client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Client {
 public:
  // Never fails. Accepted connections are dealt to `workers` in turn; each
  // worker must run its handlers one at a time (an io_context run by one
  // thread, or a strand). The first also runs the listener and fake DNS.
  Client(config::Config cfg, std::vector<asio::any_io_executor> workers);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<void> Start();
  // Always succeeds; connections already accepted keep running.
  Result<void> Stop();

  const config::Config& config() const { return config_; }
  const logger::Logger& logger() const { return *logger_; }
  const transport::Factory& factory() const { return factory_; }
  // The port the listener is bound to (useful when the setting was 0).
  std::optional<unsigned short> ListenPort() const;

 private:
  void registerTransports();
  Result<void> startSocks5Server();
  asio::awaitable<void> acceptConnections(std::shared_ptr<tcp::acceptor> listener,
                                          std::shared_ptr<std::atomic<bool>> stop);
  asio::awaitable<void> serveConnection(tcp::socket socket);
  // The SOCKS5 handler's connect callback: opens the tunnel for a request.
  asio::awaitable<Result<transport::ConnectionPtr>> handleConnect(tcp::socket& client,
                                                                  const socks5::Request& req);

  config::Config config_;
  std::unique_ptr<logger::Logger> logger_;
  transport::Factory factory_;
  // None when the resolver could not be built (a bad endpoint setting):
  // host names are then left to the transport's own resolution.
  std::unique_ptr<doh::Resolver> dohResolver_;
  std::unique_ptr<TunnelDialer> dialer_;
  std::unique_ptr<socks5::Handler> handler_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<fakedns::FakeDNS> fakeDNS_;
  std::vector<asio::any_io_executor> workers_;
  asio::any_io_executor executor_;  // workers_[0]
  std::size_t nextWorker_ = 0;      // used by the accept loop only
  std::shared_ptr<tcp::acceptor> socks5Listener_;
  // Set by Stop; each accept loop watches the flag it was started with.
  std::shared_ptr<std::atomic<bool>> stopChan_;
};

}  // namespace torva::client
