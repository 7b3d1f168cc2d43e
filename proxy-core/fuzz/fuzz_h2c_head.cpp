// The h2c upgrade reply's head, read from a connection that splits the bytes
// into pieces of a size the input chooses (byte 0), and once more in pieces
// of 4096: how the bytes arrive must not change what is read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "memory_conn.hpp"
#include "transport/h2c/h2c.hpp"

namespace asio = boost::asio;
using torva::fuzz::MemoryConnection;
using torva::transport::h2c::ReadResponseHead;
using torva::transport::h2c::ResponseHead;

namespace {

std::optional<ResponseHead> Read(std::span<const std::uint8_t> stream, std::size_t piece) {
  asio::io_context io;
  MemoryConnection conn(stream, piece);
  std::optional<ResponseHead> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await ReadResponseHead(conn);
        if (r) out = std::move(*r);
      },
      asio::detached);
  io.run();
  if (out) {
    // The head and the bytes behind it are the stream's, in order.
    if (out->head_size > 64 * 1024 || out->head_size + out->rest.size() != conn.consumed()) std::abort();
    if (std::memcmp(out->rest.data(), stream.data() + out->head_size, out->rest.size()) != 0) std::abort();
    if (out->status > 999) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  auto a = Read(stream, data[0] % 64 + 1);
  auto b = Read(stream, 4096);
  if (a.has_value() != b.has_value()) std::abort();
  if (a && (a->status != b->status || a->status_text != b->status_text ||
            a->head_size != b->head_size)) {
    std::abort();
  }
  return 0;
}
