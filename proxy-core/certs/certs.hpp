// The server certificate built into the client: the QUIC transport trusts
// this one self-signed certificate and nothing else, and sends the fixed
// TLS server name. The private key is not part of the client; the tunnel
// server is configured with it as a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace torva::certs {

// The service host name that every server's certificate names.
inline constexpr std::string_view kServerName = "node.zarvik.net";

// One PEM certificate block.
extern const std::string_view kServerCertificatePEM;

// What a QUIC dial needs from TLS: the only trusted root (DER) and the
// server name to send and to check. No ALPN, no client certificate; TLS 1.3
// is what QUIC imposes.
struct TLSClientConfig {
  std::vector<std::uint8_t> root_der;
  std::string server_name;
};

// Decodes and parses `pem` afresh: "failed to decode server certificate"
// when it holds no certificate block, "failed to parse server certificate:
// %w" when the block is no X.509 certificate.
Result<TLSClientConfig> TLSConfigFromPEM(std::string_view pem);

// The configuration of the built-in certificate.
Result<TLSClientConfig> GetTorvaClientTLSConfig();

}  // namespace torva::certs
