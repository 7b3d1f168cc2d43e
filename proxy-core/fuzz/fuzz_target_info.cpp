// The target information the tunnel server reads after the handshake.
// Whatever decodes must encode to a map that decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/tunnel_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torva::client;
  auto info = DecodeTargetInfo(std::span<const std::uint8_t>(data, size));
  if (!info) return 0;
  auto back = DecodeTargetInfo(EncodeTargetInfo(*info));
  if (!back || back->address != info->address || back->port != info->port ||
      back->command != info->command || back->protocol_type != info->protocol_type) {
    std::abort();
  }
  return 0;
}
