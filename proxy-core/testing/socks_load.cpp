#include "testing/socks_load.hpp"

#include "testing/echo_process.hpp"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <thread>
#include <vector>

namespace torva::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Makes an operation return its error code in a tuple instead of throwing, so each step can name
// the stage that failed.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// State of one run, used by reference from the pool threads and the calling thread. It must
// outlive the io_context, because coroutines destroyed with it still give back their opening place
// here.
struct Shared {
  explicit Shared(const SocksLoadOptions& o) : opt(o) {}

  const SocksLoadOptions& opt;
  std::atomic<int> opening{0};
  std::atomic<int> verified{0};
  std::atomic<int> failed{0};
  std::atomic<int> ended{0};
  std::atomic<int> finished{0};
  std::atomic<int> finish_failed{0};
  std::atomic<int> ended_before_peak{0};
  std::atomic<bool> peak_passed{false};
  // Clock ticks of the latest end seen so far; 0 means that none has ended.
  std::atomic<Clock::rep> last_end{0};

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, int> errors;
  // Verified sockets kept open after their coroutine returned, until the peak has passed.
  std::vector<tcp::socket> parked;

  // Takes mu itself, as Bump does, so a caller must not hold it.
  void Note(const std::string& what) {
    std::lock_guard lock(mu);
    ++errors[what];
  }
  // Counters change under the lock the waiter checks them under, so no
  // wake-up falls between its check and its wait.
  void Bump(std::atomic<int>& counter) {
    {
      std::lock_guard lock(mu);
      ++counter;
    }
    changed.notify_all();
  }
  void Fail(const std::string& what) {
    // The text is stored before the count rises, so a waiter woken by the count finds it in
    // errors.
    Note(what);
    Bump(failed);
  }
  void Verified() { Bump(verified); }
  void FinishFailed(const std::string& what) {
    Note(what);
    Bump(finish_failed);
  }
  void Ended() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep seen = last_end.load();
    // Keeps the maximum across threads: a failed exchange reloads seen. If 100 is already stored,
    // a thread arriving with 90 leaves it alone.
    while (seen < now && !last_end.compare_exchange_weak(seen, now)) {
    }
    // Updated before the bump of ended, so whoever sees the new total sees this count and last_end
    // as well.
    if (!peak_passed) ++ended_before_peak;
    Bump(ended);
  }
};

// Holds one of the max_opening places until released or destroyed.
class OpeningPlace {
 public:
  // Takes over a place that Launch has already counted, so it does not add one itself.
  explicit OpeningPlace(std::atomic<int>& n) : n_(n) {}
  ~OpeningPlace() { Release(); }
  void Release() {
    // held_ makes a second call harmless: after an early Release the destructor does not subtract
    // again.
    if (held_) --n_;
    held_ = false;
  }

 private:
  std::atomic<int>& n_;
  bool held_ = true;
};

// The same seed gives the same bytes. Four are written at a time and the second loop fills the
// rest: for n = 10 the first covers 0 to 7 and the second 8 and 9.
std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    const std::uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  for (std::size_t i = n - n % 4; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// Both directions of a round at once, so neither side's buffers must hold
// the whole round.
asio::awaitable<void> WriteAll(tcp::socket& sock, asio::const_buffer b, boost::system::error_code& ec) {
  // The error goes into ec rather than an exception, so with && neither direction cancels the
  // other and both run to their own end.
  std::tie(ec, std::ignore) = co_await asio::async_write(sock, b, nothrow);
}
asio::awaitable<void> ReadAll(tcp::socket& sock, asio::mutable_buffer b, boost::system::error_code& ec) {
  std::tie(ec, std::ignore) = co_await asio::async_read(sock, b, nothrow);
}

asio::awaitable<void> Connection(Shared& s, int index) {
  const SocksLoadOptions& o = s.opt;
  // Declared first, so each early return below also frees the place.
  OpeningPlace place(s.opening);
  tcp::socket sock(co_await asio::this_coro::executor);
  const tcp::endpoint proxy(asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.socks_port));
  if (auto [ec] = co_await sock.async_connect(proxy, nothrow); ec) {
    s.Fail("connect: " + ec.message());
    co_return;
  }
  // Version 5, one method offered, method 0 (no authentication).
  const std::uint8_t greeting[] = {5, 1, 0};
  const std::uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                  static_cast<std::uint8_t>(o.target_port >> 8),
                                  static_cast<std::uint8_t>(o.target_port)};
  std::uint8_t reply[10];
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(greeting), nothrow); ec) {
    s.Fail("greeting: " + ec.message());
    co_return;
  }
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply, 2), nothrow); ec) {
    s.Fail("method reply: " + ec.message());
    co_return;
  }
  if (reply[0] != 5 || reply[1] != 0) {
    s.Fail(fmt::format("method reply: {} {}", reply[0], reply[1]));
    co_return;
  }
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), nothrow); ec) {
    s.Fail("connect request: " + ec.message());
    co_return;
  }
  // Ten bytes are a full reply with an IPv4 address: four fixed bytes, four of address, two of
  // port.
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply, 10), nothrow); ec) {
    s.Fail("connect reply: " + ec.message());
    co_return;
  }
  if (reply[0] != 5 || reply[1] != 0) {
    s.Fail(fmt::format("connect reply: code {}", reply[1]));
    co_return;
  }
  // Released after the handshake, not at the end, so max_opening limits only connections being set
  // up and not those held open.
  place.Release();

  // Size and content depend only on the seed and the index, so a run can be repeated and
  // connections differ from each other.
  std::mt19937 pick(o.seed * 7919u + static_cast<std::uint32_t>(index));
  const std::size_t size = std::uniform_int_distribution<std::size_t>(o.min_bytes, o.max_bytes)(pick);
  const std::string out = RandomBytes(size, o.seed * 104729u + static_cast<std::uint32_t>(index));
  // How much the destination is to echo: the round and the closing byte.
  const std::uint32_t count =
      o.until_closed ? EchoProcess::kForever : static_cast<std::uint32_t>(size + 1);
  // High byte first: a size of 1024 gives a count of 1025, sent as 0, 0, 4, 1. The extra one is
  // the byte Finish sends.
  const std::uint8_t header[] = {static_cast<std::uint8_t>(count >> 24),
                                 static_cast<std::uint8_t>(count >> 16),
                                 static_cast<std::uint8_t>(count >> 8),
                                 static_cast<std::uint8_t>(count)};
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(header), nothrow); ec) {
    s.Fail("transfer: " + ec.message());
    co_return;
  }
  std::string in(size, '\0');
  for (int round = 0;; ++round) {
    boost::system::error_code wec, rec;
    co_await (WriteAll(sock, asio::buffer(out), wec) && ReadAll(sock, asio::buffer(in), rec));
    const bool good = !wec && !rec && in == out;
    // Only the first round decides between verified and failed. Later rounds run in until_closed
    // mode alone, and an error there is the expected end.
    if (round == 0) {
      if (!good) {
        s.Fail(wec || rec ? "transfer: " + (rec ? rec : wec).message()
                          : std::string("transfer: bytes differ"));
        co_return;
      }
      // Parked before it is counted: the last Verified wakes the thread that takes the parked
      // list, and a socket added later would be missed. The lock ends with this block because
      // Verified takes it again.
      if (!o.until_closed) {
        std::lock_guard lock(s.mu);
        s.parked.push_back(std::move(sock));
      }
      s.Verified();
      if (!o.until_closed) co_return;
      continue;
    }
    if (!good) {
      if (!wec && !rec) s.Note("later round: bytes differ");
      s.Ended();
      co_return;
    }
  }
}

// After the peak: the last byte goes out and comes back, then the far end
// closes, and that end must come through to the client. KCP carries no
// close on the wire: there the end shows once the client's window probes
// go unanswered, so one probe byte follows when the end is slow to come.
asio::awaitable<void> Finish(Shared& s, tcp::socket sock) {
  // The second byte receives the echo and starts at 0, so it cannot match by accident.
  std::uint8_t last[2] = {0x5a, 0};
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(last, 1), nothrow); ec) {
    s.FinishFailed("finish: write: " + ec.message());
    co_return;
  }
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(last + 1, 1), nothrow);
  if (ec || last[1] != 0x5a) {
    s.FinishFailed("finish: read: " + (ec ? ec.message() : std::string("wrong byte")));
    co_return;
  }
  if (!s.opt.far_end_close) {
    s.Bump(s.finished);
    co_return;
  }
  asio::steady_timer wait(sock.get_executor(), std::chrono::milliseconds(500));
  std::uint8_t more;
  // The first to complete cancels the other; index 0 means the read came before the timer.
  auto first = co_await (sock.async_read_some(asio::buffer(&more, 1), nothrow) ||
                         wait.async_wait(nothrow));
  boost::system::error_code end;
  if (first.index() == 0) {
    // The outer get picks the read's tuple, the inner one its error code.
    end = std::get<0>(std::get<0>(first));
    if (!end) {
      s.FinishFailed("finish: end: more bytes");
      co_return;
    }
  } else {
    // The result of this write is ignored, since the read that follows shows the end. That read
    // has no timer of its own; the deadline in RunSocksLoad bounds it.
    const std::uint8_t probe = 0x5b;
    (void)co_await asio::async_write(sock, asio::buffer(&probe, 1), nothrow);
    std::tie(end, std::ignore) = co_await sock.async_read_some(asio::buffer(&more, 1), nothrow);
    if (!end) {
      s.FinishFailed("finish: end: more bytes");
      co_return;
    }
  }
  // A reset counts as a close too.
  if (end != asio::error::eof && end != asio::error::connection_reset) {
    s.FinishFailed("finish: end: " + end.message());
    co_return;
  }
  s.Bump(s.finished);
}

asio::awaitable<void> Launch(Shared& s, asio::io_context& ioc) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < s.opt.connections; ++i) {
    // Only this coroutine raises opening, so the cap cannot be overshot between check and
    // increment. max_opening must be at least 1, or nothing is ever started.
    while (s.opening.load() >= s.opt.max_opening) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(nothrow);
    }
    // Counted here and not in Connection, which starts later on its strand; otherwise this loop
    // could run ahead of the cap.
    ++s.opening;
    // A strand per connection keeps its parallel read and write from touching the socket on two
    // threads at once. An escaped exception becomes a failure, so the wait for the peak still gets
    // its count.
    asio::co_spawn(asio::make_strand(ioc), Connection(s, i), [&s](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        s.Fail(std::string("exception: ") + x.what());
      } catch (...) {
        s.Fail("exception");
      }
    });
  }
}

// One connection of RunSocksChurn; the error text of the failed step, or
// empty.
asio::awaitable<std::string> ChurnOnce(const SocksChurnOptions& o, const std::string& out) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  asio::steady_timer step(ex);
  // Each step is bounded: a proxy that stops answering fails it.
  auto bounded = [&](asio::awaitable<boost::system::error_code> op)
      -> asio::awaitable<boost::system::error_code> {
    step.expires_after(o.step_limit);
    auto r = co_await (std::move(op) || step.async_wait(nothrow));
    if (r.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(r);
  };
  auto first = [](auto op) -> asio::awaitable<boost::system::error_code> {
    auto result = co_await std::move(op);
    co_return std::get<0>(result);
  };
  const tcp::endpoint proxy(asio::ip::address_v4::loopback(),
                            static_cast<unsigned short>(o.socks_port));
  if (auto ec = co_await bounded(first(sock.async_connect(proxy, nothrow)))) {
    co_return "connect: " + ec.message();
  }
  const std::uint8_t greeting[] = {5, 1, 0};
  const std::uint32_t count = EchoProcess::kForever;
  const std::uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                  static_cast<std::uint8_t>(o.target_port >> 8),
                                  static_cast<std::uint8_t>(o.target_port),
                                  // the echo's header, sent with the request
                                  static_cast<std::uint8_t>(count >> 24),
                                  static_cast<std::uint8_t>(count >> 16),
                                  static_cast<std::uint8_t>(count >> 8),
                                  static_cast<std::uint8_t>(count)};
  std::uint8_t reply[10];
  auto write = [&](asio::const_buffer b) { return asio::async_write(sock, b, nothrow); };
  auto read = [&](asio::mutable_buffer b) { return asio::async_read(sock, b, nothrow); };
  if (auto ec = co_await bounded(first(write(asio::buffer(greeting))))) co_return "greeting: " + ec.message();
  if (auto ec = co_await bounded(first(read(asio::buffer(reply, 2))))) co_return "method reply: " + ec.message();
  if (reply[0] != 5 || reply[1] != 0) co_return "method reply: refused";
  if (auto ec = co_await bounded(first(write(asio::buffer(request))))) co_return "request: " + ec.message();
  if (auto ec = co_await bounded(first(read(asio::buffer(reply, 10))))) co_return "reply: " + ec.message();
  if (reply[1] != 0) co_return fmt::format("reply: code {}", reply[1]);
  if (auto ec = co_await bounded(first(write(asio::buffer(out))))) co_return "send: " + ec.message();
  std::string in(out.size(), '\0');
  if (auto ec = co_await bounded(first(read(asio::buffer(in))))) co_return "answer: " + ec.message();
  if (in != out) co_return "answer: bytes differ";
  // The application closes first; the destination waits for that end.
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return std::string();
}

struct ChurnState {
  std::mutex mu;
  std::condition_variable all_done;
  int running = 0;
  SocksChurnResult result;
};

asio::awaitable<void> ChurnClient(const SocksChurnOptions& o, int c, Clock::time_point deadline,
                                  ChurnState& st) {
  const std::string out = RandomBytes(o.bytes, o.seed * 104729u + static_cast<std::uint32_t>(c));
  for (int i = 0; i < o.per_client; ++i) {
    if (Clock::now() >= deadline) {
      std::lock_guard lock(st.mu);
      st.result.not_run += o.per_client - i;
      break;
    }
    const std::string err = co_await ChurnOnce(o, out);
    std::lock_guard lock(st.mu);
    if (err.empty()) {
      ++st.result.done;
    } else {
      ++st.result.failed;
      ++st.result.errors[err];
    }
  }
}

}  // namespace

std::string SocksChurnResult::ErrorsText() const {
  std::string text = fmt::format("done {} failed {} not run {}; ", done, failed, not_run);
  for (const auto& [what, n] : errors) text += fmt::format("[{} x{}] ", what, n);
  return text;
}

SocksChurnResult RunSocksChurn(const SocksChurnOptions& o) {
  const auto start = Clock::now();
  const auto deadline = start + o.limit;
  ChurnState st;
  st.running = o.clients;
  {
    asio::io_context ioc;
    for (int c = 0; c < o.clients; ++c) {
      asio::co_spawn(asio::make_strand(ioc), ChurnClient(o, c, deadline, st),
                     [&st](std::exception_ptr e) {
                       std::lock_guard lock(st.mu);
                       if (e) ++st.result.errors["exception"];
                       if (--st.running == 0) st.all_done.notify_all();
                     });
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < std::max(1, o.threads); ++i) pool.emplace_back([&ioc] { ioc.run(); });
    {
      // Every step is bounded, so the clients end soon after the deadline.
      std::unique_lock lock(st.mu);
      st.all_done.wait_until(lock, deadline + 2 * o.step_limit, [&] { return st.running == 0; });
    }
    ioc.stop();
    for (auto& t : pool) t.join();
  }
  SocksChurnResult result = std::move(st.result);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

std::string SocksLoadResult::ErrorsText() const {
  std::string text = fmt::format("verified {} failed {} timed out {} finished {} ended {}; ",
                                 verified, failed, timed_out, finished, ended);
  for (const auto& [what, n] : errors) text += fmt::format("[{} x{}] ", what, n);
  return text;
}

SocksLoadResult RunSocksLoad(const SocksLoadOptions& options) {
  const auto start = Clock::now();
  const auto deadline = start + options.limit;
  Shared s(options);
  SocksLoadResult result;
  {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    asio::co_spawn(asio::make_strand(ioc), Launch(s, ioc), asio::detached);
    std::vector<std::thread> pool;
    for (int i = 0; i < std::max(1, options.threads); ++i) pool.emplace_back([&ioc] { ioc.run(); });

    const int n = options.connections;
    std::unique_lock lock(s.mu);
    const bool peak = s.changed.wait_until(lock, deadline, [&] { return s.verified + s.failed >= n; });
    lock.unlock();
    if (peak) {
      // Marked before at_peak runs: what it does (killing the server, say)
      // may end connections before it returns, and those ended after the
      // peak.
      const auto peak_time = Clock::now();
      s.peak_passed = true;
      if (options.at_peak) options.at_peak();
      if (!options.until_closed) {
        lock.lock();
        std::vector<tcp::socket> parked = std::move(s.parked);
        s.parked.clear();
        lock.unlock();
        const int held = static_cast<int>(parked.size());
        for (auto& sock : parked) {
          auto ex = sock.get_executor();
          asio::co_spawn(ex, Finish(s, std::move(sock)), asio::detached);
        }
        lock.lock();
        s.changed.wait_until(lock, deadline, [&] { return s.finished + s.finish_failed >= held; });
        lock.unlock();
      } else {
        lock.lock();
        s.changed.wait_until(lock, deadline, [&] { return s.ended >= s.verified; });
        lock.unlock();
        const Clock::time_point last{Clock::duration(s.last_end.load())};
        if (last > peak_time) {
          result.last_end_after_peak =
              std::chrono::duration_cast<std::chrono::milliseconds>(last - peak_time);
        }
      }
    }
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    result.verified = s.verified;
    result.failed = s.failed;
    result.ended = s.ended;
    result.finished = s.finished;
    result.timed_out = n - result.verified - result.failed +
                       (options.until_closed ? result.verified - result.ended : 0);
    result.errors = s.errors;
    if (s.ended_before_peak > 0) result.errors["ended before the peak"] = s.ended_before_peak;
    s.parked.clear();  // the sockets go before their io_context
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

long RaiseFdLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return -1;
  if (l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    // If the raise is refused, the limit is read again so that the value returned is the one in
    // force.
    if (setrlimit(RLIMIT_NOFILE, &l) != 0) getrlimit(RLIMIT_NOFILE, &l);
  }
  return static_cast<long>(l.rlim_cur);
}

// Returns -1 when the folder cannot be opened, for instance because the process is gone. A process
// that counts itself includes the descriptor used for the listing.
int OpenFdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  if (ec) return -1;
  int n = 0;
  for (const auto& entry : it) {
    (void)entry;
    ++n;
  }
  return n;
}

namespace {

// What each open descriptor of a process refers to ("socket:[123]", a
// file's path); nullopt once the process is gone.
std::optional<std::vector<std::string>> FdTargets(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> targets;
  for (const auto& entry : it) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(entry.path(), lec);
    if (!lec) targets.push_back(target.native());  // else closed meanwhile
  }
  return targets;
}

}  // namespace

int OpenSocketCount(pid_t pid) {
  const auto targets = FdTargets(pid);
  if (!targets) return -1;
  return static_cast<int>(std::count_if(targets->begin(), targets->end(), [](const auto& t) {
    return t.rfind("socket:", 0) == 0;
  }));
}

std::string OpenFdKinds(pid_t pid) {
  auto targets = FdTargets(pid);
  if (!targets) return "gone";
  std::map<std::string, int> kinds;
  for (std::string& target : *targets) {
    // "socket:[123]", "pipe:[45]", "anon_inode:[eventpoll]" by kind; files by path.
    if (const auto colon = target.find(":["); colon != std::string::npos) target.resize(colon);
    ++kinds[target];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", kind, n);
  return out;
}

int WaitSocketCountAtMost(pid_t pid, int at_most, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int n = OpenSocketCount(pid);
  // A process that is gone counts as -1, which ends the wait at once for an at_most of 0 or more.
  // The caller compares the returned count to learn whether the limit was met.
  while (n > at_most && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = OpenSocketCount(pid);
  }
  return n;
}

SocksLoadResult WarmUp(int socks_port, int target_port, int connections, bool far_end_close) {
  SocksLoadOptions o;
  o.socks_port = socks_port;
  o.target_port = target_port;
  o.connections = connections;
  o.min_bytes = o.max_bytes = 1024;
  o.far_end_close = far_end_close;
  o.limit = std::chrono::seconds(30);
  return RunSocksLoad(o);
}

long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The number follows the six-character label; stol skips the blanks before it and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int WaitFdCountAtMost(pid_t pid, int at_most, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int n = OpenFdCount(pid);
  while (n > at_most && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = OpenFdCount(pid);
  }
  return n;
}

int SettledFdCount(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int n = OpenFdCount(pid);
  for (int same = 0; same < 4 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int m = OpenFdCount(pid);
    // Four equal comparisons in a row are needed, about 200 ms without change; a different count
    // starts again at 0. When the limit passes first, the last count is returned, settled or not.
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

// GCC announces sanitizers by macro, Clang through __has_feature. The latter is tested in a nested
// #if, since a preprocessor without it could not parse the call.
int SanitizerLoadDivisor() {
#if defined(__SANITIZE_THREAD__)
  return 5;
#elif defined(__SANITIZE_ADDRESS__)
  return 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return 5;
#elif __has_feature(address_sanitizer)
  return 4;
#else
  return 1;
#endif
#else
  return 1;
#endif
}

}  // namespace torva::testing
