/*
 * Moves runs of datagrams through a UDP socket in few system calls. Send hands the whole buffer to
 * one sendmsg with a segment size attached, and turns to SendEach, which describes each datagram
 * to sendmmsg, when segmentation is off, pointless or rejected. The only state kept is gso_, which
 * goes from true to false and never back. ReceiveBatch is the mirror image: it returns the bytes
 * of one receive plus the segment size by which the caller cuts them up.
 */
#include "transport/quic/udp_io.hpp"
#include "transport/udp_segment.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace torva::transport::quic {

namespace {

// A null `to` leaves the zeroed name fields alone, so the kernel uses the connected peer. The
// const_cast is needed because msghdr serves receives too; a send only reads the address.
void SetName(msghdr& m, const udp::endpoint* to) {
  if (to) {
    m.msg_name = const_cast<void*>(static_cast<const void*>(to->data()));
    m.msg_namelen = static_cast<socklen_t>(to->size());
  }
}

boost::system::error_code Refused() {
  return boost::system::error_code(ECONNREFUSED, boost::system::system_category());
}

}  // namespace

boost::system::error_code UdpSender::Send(int fd, const udp::endpoint* to,
                                          const std::uint8_t* data, std::size_t len,
                                          std::size_t segment) {
  if (len == 0) return {};
  // With a segment of zero or at least `len` there is just one datagram, so segmentation gains
  // nothing. Zero is replaced by `len` because SendEach would never advance on a segment of zero.
  if (segment == 0 || segment >= len || !gso_) {
    return SendEach(fd, to, data, len, segment ? segment : len);
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  UdpSegmentControl control;
  msghdr m{};
  SetName(m, to);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  SetUdpSegment(m, control, static_cast<std::uint16_t>(segment));
  for (;;) {
    if (::sendmsg(fd, &m, MSG_NOSIGNAL) >= 0) return {};
    if (errno == EINTR) continue;
    break;
  }
  // The pending ICMP error took this send's place: the batch never left.
  if (errno == ECONNREFUSED) {
    SendEach(fd, to, data, len, segment);
    return Refused();
  }
  // A kernel or device without UDP segmentation says so once; every send
  // after that goes datagram by datagram.
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
    // The failed sendmsg took nothing, so passing the whole buffer on duplicates no datagram.
    gso_ = false;
    return SendEach(fd, to, data, len, segment);
  }
  return {};  // full buffer: lost, QUIC resends
}

boost::system::error_code UdpSender::SendEach(int fd, const udp::endpoint* to,
                                              const std::uint8_t* data, std::size_t len,
                                              std::size_t segment) {
  boost::system::error_code refused;
  mmsghdr msgs[kMaxSegments];
  iovec iovs[kMaxSegments];
  std::size_t off = 0;
  while (off < len) {
    unsigned n = 0;
    for (; n < kMaxSegments && off < len; ++n) {
      // The last datagram takes what is left: 2500 bytes at a segment of 1200 become 1200, 1200
      // and 100. Long runs go in rounds of kMaxSegments, so 150 datagrams leave as 64, 64 and 22.
      const std::size_t l = std::min(segment, len - off);
      iovs[n] = {const_cast<std::uint8_t*>(data + off), l};
      msgs[n] = {};
      SetName(msgs[n].msg_hdr, to);
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      off += l;
    }
    unsigned done = 0;
    while (done < n) {
      // sendmmsg may accept fewer than asked and reports an error only if the first one fails.
      // Hence each retry starts at `done`.
      const int r = ::sendmmsg(fd, msgs + done, n - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<unsigned>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && errno == ECONNREFUSED) {
        // An ICMP error of an earlier datagram took this one's place; the
        // rest still go, the caller decides what the refusal means.
        refused = Refused();
        ++done;
      } else {
        return refused;  // full buffer or a dead socket: the rest are lost
      }
    }
  }
  return refused;
}

bool EnableGro(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t ReceiveBatch(int fd, std::uint8_t* buf, std::size_t cap, udp::endpoint* from,
                         std::size_t& segment, boost::system::error_code& ec) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  if (from) {
    m.msg_name = from->data();
    // Capacity, not size: the kernel needs to know the room available, then writes back the real
    // length for the resize below.
    m.msg_namelen = static_cast<socklen_t>(from->capacity());
  }
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
  ec = {};
  if (from) from->resize(m.msg_namelen);
  // Without a GRO control message the receive is a single datagram, so its size is the segment.
  // With one, 6300 bytes and a segment of 1200 mean five full datagrams and one of 300.
  segment = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      if (seg > 0) segment = static_cast<std::size_t>(seg);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace torva::transport::quic
