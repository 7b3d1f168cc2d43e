// Moving a relay's bytes between two plain TCP sockets inside the kernel
// (Linux splice through a pipe), so they are never copied to user space.
//
// An end is anything with WaitReadable() and WaitWritable() (each bounded
// the way the end's own reads and writes are) and StreamHandle(): the
// socket's descriptor while every byte of the stream passes through it
// unchanged, else -1. The handle is asked for again after every wait: a
// connection closed meanwhile must not be written through a descriptor
// number that may already belong to another socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "common/result.hpp"

namespace torva::transport {

namespace asio = boost::asio;

// The most one splice moves; the pipe is sized to hold it.
inline constexpr std::size_t kSpliceChunk = 256 * 1024;

// A pipe lent by the calling thread's pool for one transfer.
class SplicePipe {
 public:
  SplicePipe();
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  // Bytes in the pipe not yet passed on.
  std::size_t held = 0;

  // One non-blocking splice each way. Bytes moved, 0 when the call would
  // block, Error::Eof() at the end of the source's stream.
  Result<std::size_t> Fill(int from, std::size_t max);
  Result<std::size_t> Drain(int to);

 private:
  int fds_[2] = {-1, -1};
};

// Whether splice can be used at all on this system.
bool SpliceAvailable();

// Moves what `src` has to read (after its WaitReadable) on to `dst`: bytes
// moved, 0 when nothing was there after all, Error::Eof() at the end of the
// stream. Only while both handles are valid; the caller checks that first.
template <class Src, class Dst>
asio::awaitable<Result<std::size_t>> SpliceOnce(Src& src, Dst& dst, std::size_t max) {
  SplicePipe pipe;
  if (!pipe.ok()) co_return Error("splice: no pipe");
  const int from = src.StreamHandle();
  if (from < 0) co_return Error::Eof();
  auto in = pipe.Fill(from, max);
  if (!in || *in == 0) co_return in;
  std::size_t moved = 0;
  while (pipe.held > 0) {
    const int to = dst.StreamHandle();
    if (to < 0) co_return Error("use of closed network connection");
    auto out = pipe.Drain(to);
    if (!out) co_return out.error();
    moved += *out;
    if (*out == 0) {
      if (auto w = co_await dst.WaitWritable(); !w) co_return w.error();
    }
  }
  co_return moved;
}

}  // namespace torva::transport
