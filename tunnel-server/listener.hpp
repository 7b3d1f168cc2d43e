// The server side of the tunnel transports. Each transport accepts tunnels
// its own way and hands every accepted tunnel, its opening exchange done, to
// the session function. New transports register in MakeListener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "logger/logger.hpp"
#include "server_config.hpp"
#include "transport/transport.hpp"

namespace tunnel_server {

namespace asio = boost::asio;

// A tunnel's byte stream, as the session sees it.
class TunnelConn : public torva::transport::Connection {
 public:
  // Ends the sending direction only; the peer sees the end of the stream.
  virtual torva::Result<void> CloseWrite() = 0;
};

using TunnelConnPtr = std::unique_ptr<TunnelConn>;
using Session = std::function<asio::awaitable<void>(TunnelConnPtr)>;

class TunnelListener {
 public:
  virtual ~TunnelListener() = default;
  // The bound address, "ip:port".
  virtual std::string Addr() const = 0;
  // Accepts until Close; every tunnel gets a coroutine of its own.
  virtual asio::awaitable<void> Serve(Session session) = 0;
  virtual void Close() = 0;
};

// Binds the listener of cfg.transport on cfg.listen. Tunnels of the TCP
// based transports are dealt to `workers` in turn (none: all on `ex`); each
// worker must run its handlers one at a time.
torva::Result<std::unique_ptr<TunnelListener>> MakeListener(
    const asio::any_io_executor& ex, const ServerConfig& cfg, const torva::logger::Logger& log,
    std::vector<asio::any_io_executor> workers = {});

}  // namespace tunnel_server
