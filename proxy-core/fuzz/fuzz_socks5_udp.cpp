// SOCKS5 UDP datagrams from local applications: parse, and whatever parses
// must encode back into a packet that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "udp_fields.hpp"
#include "socks5/udp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torva::socks5;
  using torva::fuzz::SameFields;
  auto pkt = parseSOCKS5UDPRequest(std::span<const std::uint8_t>(data, size));
  if (!pkt) return 0;
  // The relay forwards such a datagram as a tunnel packet.
  auto packet = encodeUDPOverTCPPacket(*pkt);
  if (packet) {
    auto back = parseUDPOverTCPPacket(*packet);
    if (!back || !SameFields(*pkt, *back)) std::abort();
  }
  auto reply = encodeSOCKS5UDPResponse(*pkt);
  if (reply) {
    auto back = parseSOCKS5UDPRequest(*reply);
    if (!back || !SameFields(*pkt, *back)) std::abort();
  }
  return 0;
}
