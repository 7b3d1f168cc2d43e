// One tunnel, top to bottom: handshake, target information, then raw relay
// (CONNECT) or UDP frames (UDP ASSOCIATE).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "listener.hpp"
#include "logger/logger.hpp"
#include "server_config.hpp"

namespace tunnel_server {

asio::awaitable<void> RunSession(TunnelConnPtr conn, const ServerConfig& cfg,
                                 const torva::logger::Logger& log);

}  // namespace tunnel_server
