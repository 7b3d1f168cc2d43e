// UDP generic segmentation offload: one send of several equal-sized
// datagrams that the kernel cuts apart again (UDP_SEGMENT, Linux 4.18+).
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace torva::transport {

#if defined(UDP_SEGMENT)
inline constexpr bool kHaveUdpSegment = true;
#else
inline constexpr bool kHaveUdpSegment = false;
#endif

// Room for the one control message SetUdpSegment writes.
struct UdpSegmentControl {
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
};

// Makes `h` a segmented send of datagrams of `segment` bytes (the last may
// be shorter), with its control message in `ctl`.
inline void SetUdpSegment(msghdr& h, UdpSegmentControl& ctl, std::uint16_t segment) {
#if defined(UDP_SEGMENT)
  h.msg_control = ctl.buf;
  h.msg_controllen = sizeof ctl.buf;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
#else
  (void)h;
  (void)ctl;
  (void)segment;
#endif
}

}  // namespace torva::transport
