// Settings of the tunnel server, read from one JSON file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunnel_server {

// Deliberate faults, for testing how the client copes. All off by default.
struct Misbehaviour {
  // Non-empty: every handshake is refused with this message.
  std::string refuse_message;
  // Non-zero: the handshake response frame announces this length and
  // nothing follows.
  std::uint64_t oversized_length = 0;
  // Read the handshake and never answer.
  bool silent = false;
  // Every write of the server goes out one byte at a time.
  bool dribble = false;
  // Send the response's length and half its payload, then close.
  bool close_mid_payload = false;
  // >= 0: on a UDP association, each reply is preceded by a frame header
  // with this length (0: an empty frame, then the reply; larger: only the
  // header, and the association stops answering).
  std::int64_t udp_frame_length = -1;
};

struct ServerConfig {
  std::string listen = "127.0.0.1:0";
  std::string transport = "tcp";  // "tcp" or "h2c"
  std::string ws_path = "/api/v1/rpc/message";
  std::vector<std::string> tokens;
  std::string log_level = "info";
  // Bounds the wait for each of the client's opening messages.
  std::int64_t handshake_timeout_ms = 30000;
  // quic: PEM files of the certificate and its private key.
  std::string tls_cert;
  std::string tls_key;
  Misbehaviour misbehave;
};

torva::Result<ServerConfig> ParseServerConfig(std::string_view json_text);
torva::Result<ServerConfig> LoadServerConfig(const std::string& path);

}  // namespace tunnel_server
