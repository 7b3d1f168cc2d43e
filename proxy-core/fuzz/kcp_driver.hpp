// Feeds fuzz input to a KCP conversation the way a session does, as a
// series of records: one control byte (bits 0-4: clock step in 10 ms,
// bit 5: queue 100 bytes to send first, bit 6: datagram rebuilt by FEC
// rather than received, bit 7: flush after it), a 2-byte little-endian
// length and that many datagram bytes (cut at the input's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <vector>

#include "transport/kcp/arq.hpp"
#include "transport/kcp/fec.hpp"

namespace torva::fuzz {

inline constexpr std::uint32_t kFuzzConv = 0x01020304;

class DiscardOutput final : public transport::kcp::KcpOutput {
 public:
  std::uint8_t* Buffer() override { return buf_.data() + kHeadroom; }
  void Emit(std::uint8_t* data, std::size_t len) override {
    if (data != buf_.data() + kHeadroom || len > transport::kcp::kMaxDatagram) std::abort();
    ++emitted_;
  }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kHeadroom + transport::kcp::kMaxDatagram);
  std::size_t emitted_ = 0;
};

// `deliver(kcp, datagram, now, direct)` hands one datagram to the
// conversation.
inline void DriveKcp(std::span<const std::uint8_t> in,
                     const std::function<void(transport::kcp::Kcp&, std::span<const std::uint8_t>,
                                              std::uint32_t, bool)>& deliver) {
  using namespace transport::kcp;
  DiscardOutput out;
  Kcp kcp(kFuzzConv, KcpConfig{}, &out);
  std::uint32_t now = 1000;
  std::vector<std::uint8_t> payload(100, 'x');
  std::vector<std::uint8_t> sink(64 * 1024);
  std::size_t pos = 0;
  while (pos + 3 <= in.size()) {
    const std::uint8_t ctl = in[pos];
    std::size_t len = in[pos + 1] | (in[pos + 2] << 8);
    pos += 3;
    len = std::min(len, in.size() - pos);
    now += (ctl & 0x1f) * 10u;
    if (ctl & 0x20) (void)kcp.Send(payload.data(), payload.size());
    deliver(kcp, in.subspan(pos, len), now, !(ctl & 0x40));
    pos += len;
    if ((ctl & 0x80) || kcp.WantsFlush()) kcp.Flush(now);
    const std::size_t ready = kcp.Readable();
    std::size_t got = 0;
    while (std::size_t n = kcp.Recv(sink.data(), sink.size())) got += n;
    if (got != ready || kcp.Readable() != 0) std::abort();
    (void)kcp.Check(now);
  }
  kcp.Flush(now + 100000);
}

}  // namespace torva::fuzz
