// FEC-framed datagrams as a KCP session receives them: data shards go to
// KCP at once, every shard goes to the decoder, and the shards it rebuilds
// go to KCP too. Other datagrams are raw KCP. Rebuilt shards must lie
// inside the decoder's buffers and fit a datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kcp_driver.hpp"

namespace {

using namespace torva::transport::kcp;

struct Receiver {
  FecDecoder dec;

  void Deliver(Kcp& kcp, std::span<const std::uint8_t> d, std::uint32_t now) {
    const std::uint8_t* p = d.data();
    const std::size_t len = d.size();
    const std::uint16_t type = len >= kFecHeaderSize ? GetU16(p + 4) : 0;
    if (type != kTypeData && type != kTypeParity && type != kTypeOob) {
      (void)kcp.Input(p, len, now, true);
      return;
    }
    if (len < kFecOverhead || type == kTypeOob) return;
    if (type == kTypeData && GetU32(p) < kSeqWrap) {
      (void)kcp.Input(p + kFecOverhead, len - kFecOverhead, now, true);
    }
    for (const auto& r : dec.Input(p, len, now)) {
      if (r.len > kMaxDatagram) std::abort();
      (void)kcp.Input(r.data, r.len, now, false);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Receiver rx;
  torva::fuzz::DriveKcp({data, size}, [&](Kcp& kcp, std::span<const std::uint8_t> d,
                                          std::uint32_t now, bool) { rx.Deliver(kcp, d, now); });
  return 0;
}
