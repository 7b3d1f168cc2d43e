// The handshake messages of the tunnel: the server's reply as the client
// reads it, and the client's request as the tunnel server reads it (both
// decode with the same reader). Whatever decodes must survive its encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/tunnel_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torva::client;
  const std::span<const std::uint8_t> in(data, size);
  if (auto resp = DecodeHandshakeResponse(in)) {
    auto back = DecodeHandshakeResponse(EncodeHandshakeResponse(*resp));
    if (!back || back->success != resp->success || back->message != resp->message) std::abort();
  }
  if (auto req = DecodeHandshakeRequest(in)) {
    auto back = DecodeHandshakeRequest(EncodeHandshakeRequest(*req));
    if (!back || back->token != req->token || back->random_key != req->random_key) std::abort();
  }
  return 0;
}
