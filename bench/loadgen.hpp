// The load generator (a multi-threaded Asio client with SOCKS5 built in)
// and the destination it talks to, which runs in a process of its own so
// that its CPU time is told apart from the generator's.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// What the destination does, chosen by the first byte a client sends.
inline constexpr char kModeDownload = 'D';  // stream bytes until the client leaves
// The destination closes first after a short exchange, as an HTTP/1.0
// server does, and the generator closes as soon as it has the reply: a
// proxy that passes the close on at once leaves TIME_WAIT on the listening
// sides, so tens of thousands of connections do not use up the ephemeral
// ports; one that holds the connection open (v2ray waits for its uplink
// policy) is not waited for.
inline constexpr char kModeEcho = 'E';   // read 100 bytes, send 100 back, close
inline constexpr char kModeFirst = 'F';  // send one byte at once, close
inline constexpr char kModePing = 'P';   // send one byte at once, then hold until the close
// The client closes first, as a browser closes a kept-alive connection:
// read 100 bytes, send 100 back, then hold until the end of the stream
// and only then close, as an HTTP/1.1 server does.
inline constexpr char kModeKeepAlive = 'K';
inline constexpr size_t kEchoBytes = 100;

// Serves the destination on 127.0.0.1:`port` (0: any) with `threads`
// threads; prints "destination listening on PORT" and runs until killed or
// until `lifetime` passes.
int RunDestination(uint16_t port, int threads, std::chrono::seconds lifetime);

// Where the generator connects: through a SOCKS5 proxy on 127.0.0.1:socks
// (0: straight to the destination) to 127.0.0.1:dest.
struct Route {
  uint16_t socks = 0;
  uint16_t dest = 0;
};

struct BulkResult {
  double mib_per_s = 0;
  uint64_t bytes = 0;  // within the measured window
  double seconds = 0;  // the measured window
  int errors = 0;
};

struct LatencyResult {
  std::vector<double> setup_us;  // connect start to the destination's first byte
  std::vector<double> socks_us;  // connect start to the SOCKS reply
  int errors = 0;
};

struct CpsResult {
  double per_second = 0;
  uint64_t done = 0;
  int errors = 0;
};

class Generator {
 public:
  explicit Generator(int threads);
  ~Generator();

  // `streams` downloads at once for `warmup` + `measure`; `on_window` is
  // called at the start and end of the measured window (to sample CPU).
  BulkResult Bulk(Route r, int streams, std::chrono::milliseconds warmup,
                  std::chrono::milliseconds measure,
                  const std::function<void(bool start)>& on_window);
  // `count` connections one after another, at most `limit` in all.
  LatencyResult Latency(Route r, int count, std::chrono::milliseconds limit);
  // `clients` loops of connect, 100 B each way, close. `mode` is
  // kModeEcho (the destination closes first) or kModeKeepAlive (the
  // generator does, and the destination waits for that end).
  CpsResult Cps(Route r, int clients, std::chrono::milliseconds warmup,
                std::chrono::milliseconds measure, char mode = kModeEcho);
  // Opens `count` connections (each proven through by one byte from the
  // destination), calls `measure` while they are all open, then closes
  // them. Returns how many were open.
  int Idle(Route r, int count, std::chrono::milliseconds limit,
           const std::function<void()>& measure);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

double Percentile(std::vector<double> v, double p);

}  // namespace bench
