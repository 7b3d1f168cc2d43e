// A relay's plain socket read or written on a thread of its own, in whole
// blocks, so the thread of a busy tunnel (QUIC: packets and encryption on
// one thread) is left its own work during a bulk transfer. The thread holds
// a duplicate of the socket's descriptor; the relay keeps the socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/result.hpp"

namespace torva::transport {

namespace asio = boost::asio;

class BlockThread {
 public:
  using Block = std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>;  // data, length
  static constexpr std::size_t kBlockSize = 256 << 10;
  // What a direction moves in line before it is worth a thread: beyond
  // what a page or a request usually is.
  static constexpr std::uint64_t kWorthAfter = 1 << 20;
  // Blocks read ahead, or queued to be written, at most.
  static constexpr int kBlocks = 4;
  enum class Kind { kRead, kWrite };

  // The thread for `fd` (which stays the caller's), or nullptr where none
  // may be had: a few run at most in a process, the rest of the relays copy
  // in line.
  static std::unique_ptr<BlockThread> Start(Kind kind, int fd, const asio::any_io_executor& ex);
  // Stops the thread, which lets go of its descriptor within a tenth of a
  // second.
  ~BlockThread();
  BlockThread(const BlockThread&) = delete;
  BlockThread& operator=(const BlockThread&) = delete;

  // Reading: the blocks read so far; `end` is set once the socket's stream
  // has ended (Error::Eof) or failed, after its last block.
  std::deque<Block> Take(std::optional<Error>& end);
  // Reading: a taken block is done with, so one more may be read.
  void Done();

  // Writing: queues a block (false, keeping it, while kBlocks wait).
  bool Put(Block& block);
  // Writing: whether every queued block is written.
  bool Drained();
  // Writing: why the socket refused the blocks, once it has.
  std::optional<Error> Failure();

  // Until the thread has done something or `limit` has passed; on the
  // executor given to Start.
  asio::awaitable<void> Wait(std::chrono::milliseconds limit);

  struct State;

 private:
  struct Waker;
  BlockThread(std::shared_ptr<State> state, std::shared_ptr<Waker> waker);

  std::shared_ptr<State> state_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace torva::transport
