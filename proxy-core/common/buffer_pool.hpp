// Relay buffers lent per transfer rather than owned per connection: an idle
// connection holds none, and a busy thread reuses the same few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace torva {

// Large enough that a bulk transfer makes few reads and writes (each read of
// a TCP socket may send an acknowledgement), small enough to stay in cache.
inline constexpr std::size_t kRelayBufferSize = 256 * 1024;

// A buffer on loan from the calling thread's pool; it goes back to the pool
// of the thread that drops it (a coroutine may have moved threads).
class PooledBuffer {
 public:
  PooledBuffer() : data_(Pool().Take()) {}
  ~PooledBuffer() { Pool().Give(std::move(data_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::uint8_t* data() { return data_.get(); }
  static constexpr std::size_t size() { return kRelayBufferSize; }

 private:
  using Block = std::unique_ptr<std::uint8_t[]>;
  struct FreeList {
    // Enough for every bulk transfer a loop runs at once in the usual case
    // (4 MiB a thread); more are freed rather than kept.
    static constexpr std::size_t kKeep = (4u << 20) / kRelayBufferSize;
    std::vector<Block> blocks;
    Block Take() {
      if (blocks.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
      Block b = std::move(blocks.back());
      blocks.pop_back();
      return b;
    }
    void Give(Block b) {
      if (b && blocks.size() < kKeep) blocks.push_back(std::move(b));
    }
  };
  static FreeList& Pool() {
    thread_local FreeList pool;
    return pool;
  }

  Block data_;
};

}  // namespace torva
