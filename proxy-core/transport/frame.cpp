#include "transport/frame.hpp"

#include <array>
#include <limits>

namespace torva::transport {

asio::awaitable<Result<void>> ReadFull(Connection& conn, asio::mutable_buffer buf) {
  while (buf.size() > 0) {
    auto r = co_await conn.Read(buf);
    if (!r) co_return r.error();
    // Moves the view past the bytes just read: with 4 wanted and 1 read, the next Read asks for 3.
    buf += *r;
  }
  co_return Ok();
}

asio::awaitable<Result<void>> SendDataWithLength(Connection& conn, asio::const_buffer payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return Error::Format("数据包过大: {} 字节", payload.size());
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  co_return co_await conn.WriteTwo(asio::buffer(header), payload);
}

asio::awaitable<Result<void>> ReceiveDataWithLength(Connection& conn,
                                                    std::vector<std::uint8_t>& payload,
                                                    std::size_t max) {
  std::array<std::uint8_t, 4> header{};
  if (auto r = co_await ReadFull(conn, asio::buffer(header)); !r) co_return r.error();
  // Widening each byte first keeps the shift by 24 out of signed int. Bytes 0, 0, 1, 2 give 258.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Must come before the resize, so that a length sent by the peer cannot force a large
  // allocation.
  if (n > max) co_return Error::Format("数据包过大: {} 字节", n);
  payload.resize(n);
  if (auto r = co_await ReadFull(conn, asio::buffer(payload)); !r) co_return r.error();
  co_return Ok();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ReceiveDataWithLength(Connection& conn,
                                                                         std::size_t max) {
  std::vector<std::uint8_t> payload;
  if (auto r = co_await ReceiveDataWithLength(conn, payload, max); !r) co_return r.error();
  co_return payload;
}

}  // namespace torva::transport
