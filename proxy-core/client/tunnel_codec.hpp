// MessagePack bodies of the tunnel's first three messages. The client writes
// the handshake request and the target information and reads the handshake
// response; the tunnel server does the opposite, with the same code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace torva::client {

using Bytes = std::vector<std::uint8_t>;

struct HandshakeRequest {
  std::string token;
  // Base64 of the 16-byte connection key; empty when no key is used, and
  // then left out of the map rather than sent empty.
  std::string random_key;
};

struct HandshakeResponse {
  bool success = false;
  std::string message;
};

struct TargetInfo {
  std::string address;
  std::uint16_t port = 0;
  std::uint8_t command = 0;        // 1 CONNECT, 3 UDP ASSOCIATE
  std::uint8_t protocol_type = 0;  // 1 for UDP ASSOCIATE, else 0
};

// {"token", ["random_key"]}: token first, shortest string forms.
Bytes EncodeHandshakeRequest(const HandshakeRequest& req);
// Read by key; unknown keys are skipped, missing ones stay false / empty.
Result<HandshakeResponse> DecodeHandshakeResponse(std::span<const std::uint8_t> data);
// A map of exactly four entries; the port always as uint16 (0xcd), command
// and protocol_type always as uint8 (0xcc), whatever their values.
Bytes EncodeTargetInfo(const TargetInfo& info);

// The server's side of the same messages.
Result<HandshakeRequest> DecodeHandshakeRequest(std::span<const std::uint8_t> data);
Bytes EncodeHandshakeResponse(const HandshakeResponse& resp);
// Entries are looked up by key, in any order; address, port and command
// must be present.
Result<TargetInfo> DecodeTargetInfo(std::span<const std::uint8_t> data);

}  // namespace torva::client
