// Every tunnelled connection costs the programs two descriptors, so the
// common default soft limit (1024) would cap them near 500 connections.
#pragma once

#include <sys/resource.h>

namespace torva {

// Raises the soft limit on open descriptors to the hard limit; a failure
// leaves the limit as it was.
inline void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace torva
