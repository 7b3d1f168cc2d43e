// What the UDP fuzz targets compare after a round trip.
#pragma once

#include <algorithm>

#include "socks5/udp.hpp"

namespace torva::fuzz {

inline bool SameFields(const torva::socks5::UDPPacket& a, const torva::socks5::UDPPacket& b) {
  return a.AddressType == b.AddressType && a.Address == b.Address && a.Port == b.Port &&
         std::equal(a.Data.begin(), a.Data.end(), b.Data.begin(), b.Data.end());
}

}  // namespace torva::fuzz
