// Test helper: many SOCKS5 CONNECT clients at once against a real proxy on
// 127.0.0.1, each checking that an echoing destination (EchoProcess, kEcho)
// sends back exactly the random bytes it was sent. Runs on an io_context of a few threads;
// every wave is bounded by a time limit and stops by itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace torva::testing {

struct SocksLoadOptions {
  int socks_port = 0;
  int target_port = 0;  // the destination, 127.0.0.1:target_port
  int connections = 1;
  // Bytes each connection sends in one round, picked per connection.
  std::size_t min_bytes = 1024;
  std::size_t max_bytes = 32 * 1024;
  // false: one round, then the connection is held open until every
  // connection has had its round (so all are open at once); then one last
  // byte, after which the destination closes and the client must see that
  // end (the close travels back from the far end, as with a server that
  // answers and hangs up), and the connection is closed.
  // true: rounds go on until the proxy ends the connection.
  bool until_closed = false;
  // Connections between their TCP connect and the SOCKS reply at most, so
  // the listeners' backlogs never overflow.
  int max_opening = 256;
  // Whether the destination's close is expected to reach the client (see
  // Finish in the .cpp); when false the last byte's echo ends the check and
  // the client closes.
  bool far_end_close = true;
  std::chrono::milliseconds limit{60000};
  std::uint32_t seed = 1;
  int threads = 4;
  // Called once from the calling thread when every connection has finished
  // its first round or failed, while all of them are still open.
  std::function<void()> at_peak;
};

struct SocksLoadResult {
  int verified = 0;  // connections whose first round came back byte-exact
  int failed = 0;    // connections that failed before that
  int timed_out = 0; // connections still running when the limit passed
  // Not until_closed: connections whose last byte came back followed by
  // the end of the stream.
  int finished = 0;
  // until_closed: connections that ended after their first round, and the
  // time from at_peak's return to the last of those ends.
  int ended = 0;
  std::chrono::milliseconds last_end_after_peak{0};
  std::chrono::milliseconds elapsed{0};
  std::map<std::string, int> errors;  // "step: message" -> count

  // The error counts as one line, for assertion messages.
  std::string ErrorsText() const;
};

SocksLoadResult RunSocksLoad(const SocksLoadOptions& options);

// Applications that close first, as a browser closes its kept-alive
// connections: `clients` loops, each making `per_client` connections one
// after another: SOCKS5 CONNECT to 127.0.0.1:target_port (an EchoProcess
// in kEcho mode, told to echo for ever, so it closes only at the end of the
// stream), `bytes` random bytes out, the same bytes back, then the client
// closes. Every step of a connection is bounded by `step_limit`, the whole
// run by `limit` (no new connection starts after it).
struct SocksChurnOptions {
  int socks_port = 0;
  int target_port = 0;
  int clients = 64;
  int per_client = 100;
  std::size_t bytes = 100;
  std::chrono::milliseconds step_limit{10000};
  std::chrono::milliseconds limit{60000};
  std::uint32_t seed = 1;
  int threads = 4;
};

struct SocksChurnResult {
  int done = 0;    // connections whose bytes came back exactly
  int failed = 0;
  int not_run = 0;  // left when the limit passed
  std::chrono::milliseconds elapsed{0};
  std::map<std::string, int> errors;  // "step: message" -> count

  std::string ErrorsText() const;
};

SocksChurnResult RunSocksChurn(const SocksChurnOptions& options);

// A short wave of one-round connections, so that what a program sets up
// once per thread (event loops, pools) exists before a baseline is taken.
SocksLoadResult WarmUp(int socks_port, int target_port, int connections = 64,
                       bool far_end_close = true);

// Raises this process's soft descriptor limit to its hard limit (children
// started afterwards inherit it) and returns the limit now in force.
long RaiseFdLimit();
// Open descriptors of a process (entries of /proc/<pid>/fd); -1 if gone.
int OpenFdCount(pid_t pid);
// Of those, the sockets.
int OpenSocketCount(pid_t pid);
// What they are, by kind ("socket 8, pipe 18, anon_inode 24, ..."), for a
// failure message that says what was left.
std::string OpenFdKinds(pid_t pid);
// Resident set size of a process in KiB (VmRSS); -1 if gone.
long RssKiB(pid_t pid);
// Polls until OpenFdCount(pid) <= at_most, at most `limit`; returns the
// last count seen.
int WaitFdCountAtMost(pid_t pid, int at_most,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls until OpenSocketCount(pid) <= at_most, at most `limit`.
int WaitSocketCountAtMost(pid_t pid, int at_most,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
// OpenFdCount once it has held still for a moment (at most `limit`).
int SettledFdCount(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3));

// 1 in a normal build; larger under AddressSanitizer or ThreadSanitizer,
// where every connection costs many times more. Load counts divide by it.
int SanitizerLoadDivisor();

}  // namespace torva::testing
