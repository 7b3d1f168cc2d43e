/*
 * Sends one buffer through UdpSender over loopback and checks that ReceiveBatch gives back the
 * same datagrams, in order and with their sizes. Four cases mix segmentation, coalesced receives
 * and connected or addressed sending. Only what arrives is checked, so the segmented cases also
 * hold where Send falls back to single datagrams.
 */
#include "transport/quic/udp_io.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace torva::transport::quic {
namespace {

namespace asio = boost::asio;

TEST(UdpBatch, EqualDatagramsLeaveInOneSendAndArriveWithTheirBoundaries) {
  struct Case {
    const char* name;
    bool gso, gro, connected;
  };
  const Case cases[] = {
      {"segmented, coalesced receive, connected", true, true, true},
      {"segmented, plain receive, addressed", true, false, false},
      {"one by one, coalesced receive, addressed", false, true, false},
      {"one by one, plain receive, connected", false, false, true},
  };
  // Five full datagrams and a shorter last one.
  std::string data;
  // The same offset in the next datagram differs by 1200 * 7 + 1, which is 209 modulo 256, so
  // swapped or repeated datagrams change the joined bytes.
  for (int i = 0; i < 5 * 1200 + 300; ++i) data.push_back(static_cast<char>(i * 7 + i / 1200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto lo = asio::ip::make_address("127.0.0.1");
    udp::socket rx(io, udp::endpoint(lo, 0)), tx(io, udp::endpoint(lo, 0));
    // The skip leaves the whole test, later cases included.
    if (c.gro && !EnableGro(rx.native_handle())) GTEST_SKIP() << "no UDP GRO here";
    const udp::endpoint to = rx.local_endpoint();
    if (c.connected) tx.connect(to);
    UdpSender sender(c.gso);
    sender.Send(tx.native_handle(), c.connected ? nullptr : &to,
                reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), 1200);

    std::vector<std::string> got;
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(kBatchBytes);
    // Counts bytes, not receives, since one receive may bring one datagram or several.
    while (total < data.size()) {
      pollfd p{rx.native_handle(), POLLIN, 0};
      // The timeout turns a lost datagram into a failure; a bare receive on this blocking socket
      // would hang.
      ASSERT_EQ(::poll(&p, 1, 2000), 1) << "datagrams missing after " << total << " bytes";
      udp::endpoint from;
      std::size_t segment = 0;
      boost::system::error_code ec;
      const std::size_t n =
          ReceiveBatch(rx.native_handle(), buf.data(), buf.size(), &from, segment, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(from, tx.local_endpoint());
      for (std::size_t off = 0; off < n; off += segment) {
        got.emplace_back(reinterpret_cast<const char*>(buf.data()) + off, std::min(segment, n - off));
      }
      total += n;
    }
    // The byte total alone would not reveal merged datagrams; five full ones and the short one
    // make six.
    ASSERT_EQ(got.size(), 6u);
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), i < 5 ? 1200u : 300u) << "datagram " << i;
      joined += got[i];
    }
    EXPECT_TRUE(joined == data);
  }
}

}  // namespace
}  // namespace torva::transport::quic
