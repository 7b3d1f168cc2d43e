// The tunnel's length-prefixed frames, read from a connection that splits
// the bytes into pieces of a size the input chooses. Byte 0 picks the piece
// size, byte 1 the size limit; the rest is the stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memory_conn.hpp"
#include "transport/frame.hpp"

namespace asio = boost::asio;
using torva::fuzz::MemoryConnection;
namespace transport = torva::transport;

namespace {

asio::awaitable<void> ReadFrames(MemoryConnection& conn, std::span<const std::uint8_t> stream,
                                 std::size_t max, bool reuse) {
  std::size_t expected = 0;  // bytes the frames read so far account for
  std::vector<std::uint8_t> buf;
  for (;;) {
    std::size_t got = 0;
    bool ok;
    if (reuse) {
      ok = static_cast<bool>(co_await transport::ReceiveDataWithLength(conn, buf, max));
      got = buf.size();
    } else {
      auto r = co_await transport::ReceiveDataWithLength(conn, max);
      ok = static_cast<bool>(r);
      if (ok) got = r->size();
    }
    if (!ok) {
      // An oversized frame is refused on its header alone.
      if (stream.size() - expected >= 4) {
        const auto* h = stream.data() + expected;
        const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
        if (n > max && conn.consumed() != expected + 4) std::abort();
      }
      break;
    }
    if (got > max) std::abort();
    expected += 4 + got;
    if (conn.consumed() != expected) std::abort();  // a frame took more or less than its bytes
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  // Small limits reach the oversize path with short inputs; 0 keeps the
  // client's own limit.
  const std::size_t max = data[1] == 0 ? transport::kMaxFrameSize : data[1] * 16u;
  const bool reuse = data[0] & 0x80;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  MemoryConnection conn(stream, piece);
  static asio::io_context io;  // one for all inputs: setting one up costs syscalls
  asio::co_spawn(io, ReadFrames(conn, stream, max, reuse), asio::detached);
  io.run();
  io.restart();
  return 0;
}
