// UDP-over-tunnel packets from the tunnel server: parse, and whatever parses
// must encode back into the same fields (the relay turns it into a SOCKS5
// datagram for the application).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "udp_fields.hpp"
#include "socks5/udp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torva::socks5;
  using torva::fuzz::SameFields;
  auto pkt = parseUDPOverTCPPacket(std::span<const std::uint8_t>(data, size));
  if (!pkt) return 0;
  auto again = encodeUDPOverTCPPacket(*pkt);
  if (again) {
    auto back = parseUDPOverTCPPacket(*again);
    if (!back || !SameFields(*pkt, *back) || back->Fragment != pkt->Fragment) std::abort();
  }
  auto reply = encodeSOCKS5UDPResponse(*pkt);
  if (reply) {
    auto back = parseSOCKS5UDPRequest(*reply);
    if (back && !SameFields(*pkt, *back)) std::abort();
  }
  return 0;
}
