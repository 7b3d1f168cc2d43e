// Name lookups with the system resolver (getaddrinfo: /etc/hosts, nsswitch
// and resolv.conf all apply) on a bounded pool of threads of their own.
//
// Asio's asynchronous resolver runs every lookup of an io_context on that
// context's single private thread, one after another, so one slow name held
// up every lookup (and even IP literals) of a whole worker. Here a lookup
// blocks only its caller: IP literals are answered at once, names go to the
// pool, and a caller stops waiting at its deadline. A getaddrinfo that hangs
// is never interrupted; it keeps its thread until it returns, and its answer
// goes to whoever still waits. Callers that ask for the same name while it
// is being looked up share that one lookup, so a stuck name holds one
// thread however many connections want it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torva::lookup {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;  // TimePoint{}: no deadline
using ErrorCode = boost::system::error_code;

enum class SocketType { kStream, kDatagram };

struct Query {
  std::string host;
  std::string service;  // a port number, a service name, or empty (port 0)
  SocketType type = SocketType::kStream;

  bool operator==(const Query&) const = default;
};

struct Endpoint {
  asio::ip::address address;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

struct Answer {
  ErrorCode error;  // Asio's netdb / addrinfo codes, as its resolver gives them
  std::vector<Endpoint> endpoints;  // in the system's order
};

// Blocks in the calling thread until the system answers.
using BlockingLookup = std::function<Answer(const Query&)>;

// getaddrinfo with the hints Asio's resolver uses (any family, no flags, the
// socket type's protocol).
Answer SystemLookup(const Query& q);

// An answer without the pool when the host is an IP literal and the service
// a port number; none otherwise.
std::optional<Answer> LiteralAnswer(const Query& q);

class Pool {
 public:
  static constexpr std::size_t kDefaultThreads = 16;

  explicit Pool(std::size_t threads = kDefaultThreads, BlockingLookup lookup = SystemLookup);
  // Waits for the lookups in progress to return.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Completes on the calling coroutine's executor with the system's answer,
  // or with asio::error::timed_out at `deadline`, or operation_aborted when
  // the awaiting coroutine is cancelled. A lookup nobody waits for any more
  // is dropped if it has not started.
  asio::awaitable<Answer> Lookup(Query q, TimePoint deadline = {});

  // Lookups started or queued and not yet answered (for tests).
  std::size_t Pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's pool: kDefaultThreads threads, the system resolver. Never
// destroyed, so that a lookup stuck at exit holds nothing up.
Pool& DefaultPool();

// DefaultPool().Lookup. Pass a named Query, not a braced one: GCC 12
// destroys a braced temporary inside a co_await expression twice.
asio::awaitable<Answer> Lookup(Query q, TimePoint deadline = {});

}  // namespace torva::lookup
