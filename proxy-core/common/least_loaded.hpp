// Where a new connection is served when each worker loop keeps its own:
// on the loop that received it unless another runs fewer, since handing it
// over costs its handshake a wake-up of that loop's thread, while leaving
// concurrent tunnels where the kernel's hash put them crowds some loops and
// idles others.
#pragma once

#include <cstddef>

namespace torva {

// `load_of(i)` is loop i's count of connections; the search among the
// others begins at `start` (modulo `count`), so ties go round as `start`
// moves on.
template <class LoadOf>
std::size_t LeastLoaded(std::size_t count, std::size_t self, std::size_t start, LoadOf load_of) {
  std::size_t to = self;
  std::size_t least = load_of(self);
  for (std::size_t k = 0; k < count && least > 0; ++k) {
    const std::size_t i = (start + k) % count;
    const std::size_t load = load_of(i);
    if (load < least) {
      least = load;
      to = i;
    }
  }
  return to;
}

}  // namespace torva
