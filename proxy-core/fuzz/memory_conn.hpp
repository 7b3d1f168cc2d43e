// A Connection over bytes in memory, for driving stream readers with fuzz
// input: reads hand out the bytes in pieces of a chosen size, then end of
// stream; writes are counted and dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "transport/transport.hpp"

namespace torva::fuzz {

namespace asio = boost::asio;

class MemoryConnection final : public transport::Connection {
 public:
  // `piece`: the most bytes one Read returns (at least 1).
  MemoryConnection(std::span<const std::uint8_t> bytes, std::size_t piece)
      : bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  Result<void> SetDeadline(transport::TimePoint) override { return Ok(); }
  Result<void> SetReadDeadline(transport::TimePoint) override { return Ok(); }
  Result<void> SetWriteDeadline(transport::TimePoint) override { return Ok(); }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_) co_return Error("use of closed connection");
    if (pos_ == bytes_.size()) co_return Error::Eof();
    const std::size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
    if (n == 0) co_return std::size_t{0};
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    if (closed_) co_return Error("use of closed connection");
    written_ += buf.size();
    co_return buf.size();
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace torva::fuzz
