// The server certificate built into the client: the QUIC transport trusts
// this one self-signed certificate and nothing else, and sends the fixed
// TLS server name. Which certificate is built in is a build setting
// (TORVA_QUIC_SERVER_CERT, a PEM file); the default is the test certificate
// in testdata/, whose private key is public. The private key is never part
// of the client; the tunnel server is configured with it as a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace torva::certs {

// The service host name that every server's certificate names.
inline constexpr std::string_view kServerName = "node.zarvik.net";

// One PEM certificate block: the content of the file the build names.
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

// The configuration that pins `pinned_pem`, or the built-in certificate
// when it is empty. Every QUIC dial takes its TLS settings from here, so a
// test can pin another certificate without another build.
Result<TLSClientConfig> GetTorvaClientTLSConfig(std::string_view pinned_pem = {});

}  // namespace torva::certs
