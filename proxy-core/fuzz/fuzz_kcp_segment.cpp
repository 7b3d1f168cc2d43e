// Raw KCP datagrams (one or more 24-byte segment headers with payloads)
// into a conversation, with sends, flushes and reads in between.
#include <cstddef>
#include <cstdint>

#include "kcp_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using torva::transport::kcp::Kcp;
  torva::fuzz::DriveKcp({data, size}, [](Kcp& kcp, std::span<const std::uint8_t> d,
                                         std::uint32_t now, bool direct) {
    (void)kcp.Input(d.data(), d.size(), now, direct);
  });
  return 0;
}
