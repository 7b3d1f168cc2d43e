// The tunnel's length-prefixed frame: a 4-byte unsigned
// big-endian length, then exactly that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/transport.hpp"

namespace torva::transport {

// The client's receive limit; the UDP relay passes its own (65535).
inline constexpr std::size_t kMaxFrameSize = 1048576;

// Reads until `buf` is full, however the connection splits the bytes; the
// first read error is returned unchanged (also after part of the bytes).
asio::awaitable<Result<void>> ReadFull(Connection& conn, asio::mutable_buffer buf);

// Writes the 4 length bytes and the payload with Connection::WriteTwo: on
// a byte stream one write of the socket, elsewhere as two Writes (also when
// the payload is empty: on WebSocket every Write is a message). A write
// error is returned unchanged; nothing is retried.
asio::awaitable<Result<void>> SendDataWithLength(Connection& conn, asio::const_buffer payload);

// Reads one frame: exactly 4 length bytes, then, unless the length is above
// `max` ("数据包过大: {} 字节", no payload byte read), exactly the payload.
asio::awaitable<Result<std::vector<std::uint8_t>>> ReceiveDataWithLength(
    Connection& conn, std::size_t max = kMaxFrameSize);

// The same into a caller's buffer (resized to the payload), for loops that
// reuse one buffer.
asio::awaitable<Result<void>> ReceiveDataWithLength(Connection& conn,
                                                    std::vector<std::uint8_t>& payload,
                                                    std::size_t max = kMaxFrameSize);

}  // namespace torva::transport
