// Batched UDP I/O for the QUIC engines: a run of equal-sized datagrams
// leaves in one generic-segmentation send (UDP_SEGMENT) where the kernel
// takes it, else in one sendmmsg; receives take a GRO batch at once where
// the socket allows it. Linux only, on the socket's native handle.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

namespace torva::transport::quic {

using udp = boost::asio::ip::udp;

// Datagrams one send may carry (the kernel's limit for one GSO send).
constexpr std::size_t kMaxSegments = 64;
// Room for one batch, send or receive.
constexpr std::size_t kBatchBytes = 65536;
// Bytes one segmented send may carry: one IP packet's worth, headers
// (IPv6 included) aside.
constexpr std::size_t kMaxSendBatch = 65000;
// Datagrams a receive loop takes before it answers: enough to share a
// wake-up, few enough that acknowledgements leave promptly.
constexpr std::size_t kRxBudget = 256;

class UdpSender {
 public:
  // `gso` false: datagram by datagram from the start.
  explicit UdpSender(bool gso = true) : gso_(gso) {}
  // Sends `len` bytes as datagrams of `segment` bytes, the last one maybe
  // shorter, to `to` (nullptr: the connected peer). A full socket buffer
  // drops them: QUIC sees a loss. Returns connection_refused when the
  // socket reported an ICMP port unreachable (a connected socket only),
  // since that send consumed the error a receive would otherwise see.
  boost::system::error_code Send(int fd, const udp::endpoint* to, const std::uint8_t* data,
                                 std::size_t len, std::size_t segment);
  bool gso() const { return gso_; }

 private:
  boost::system::error_code SendEach(int fd, const udp::endpoint* to, const std::uint8_t* data,
                                     std::size_t len, std::size_t segment);
  bool gso_;
};

// Asks the kernel to hand coalesced datagrams to one receive; false where
// it cannot (every receive is then one datagram).
bool EnableGro(int fd);

// One receive: returns the bytes taken (a GRO batch or one datagram) and
// sets `segment` to the size of its datagrams (the last may be shorter).
// `from` may be nullptr on a connected socket.
std::size_t ReceiveBatch(int fd, std::uint8_t* buf, std::size_t cap, udp::endpoint* from,
                         std::size_t& segment, boost::system::error_code& ec);

}  // namespace torva::transport::quic
