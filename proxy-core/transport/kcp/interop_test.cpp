// Interoperability with the packaged Go KCP library: a small Go peer
// (interop/kcppeer.go), built here from the Debian sources, echoes through a
// lossy relay to our client, and our listener echoes to its client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "testing/process.hpp"
#include "testing/tcp_harness.hpp"
#include "transport/frame.hpp"
#include "testing/lossy_relay.hpp"
#include "transport/kcp/session.hpp"

namespace torva::transport::kcp {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Serves both as the place to look for the library and as the second GOPATH entry, where the
// library's own imports are found.
constexpr const char* kGoSources = "/usr/share/gocode";

// Returns the first executable match in PATH order, or an empty string. The end of the text closes
// the last entry: "/a:/b" tries /a/name, then /b/name, and the loop stops once start passes the
// size.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find(':', start), p.size());
    const std::string cand = p.substr(start, end - start) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

// Builds the Go peer once per run, offline, from the packaged sources.
// Empty with a reason when it cannot be built here.
struct GoPeer {
  // One of the two is filled: the tests run when binary is set and skip with why_not otherwise.
  std::string binary;
  std::string why_not;
};

const GoPeer& BuildGoPeer() {
  // The static keeps whatever the first call returns, failures included, so a second test in the
  // same process neither rebuilds nor retries.
  static const GoPeer peer = [] {
    GoPeer p;
    const std::string go = FindOnPath("go");
    if (go.empty()) {
      p.why_not = "no Go toolchain (golang-go) installed";
      return p;
    }
    const fs::path lib = fs::path(kGoSources) / "src/github.com/xtaci/kcp-go";
    if (!fs::exists(lib / "sess.go")) {
      p.why_not = "golang-github-xtaci-kcp-dev not installed";
      return p;
    }
    // A GOPATH of our own that names the library by its /v5 import path,
    // in front of the packaged one.
    const fs::path work = fs::path(TORVA_BIN_DIR) / ".." / "kcp-interop";
    std::error_code ec;
    // The error_code forms do not throw. If another test process creates the link between the
    // check and the call, ec is set and the build goes on with the link already there.
    fs::create_directories(work / "gopath/src/github.com/xtaci/kcp-go", ec);
    const fs::path v5 = work / "gopath/src/github.com/xtaci/kcp-go/v5";
    if (!fs::exists(v5)) fs::create_directory_symlink(lib, v5, ec);
    // Built under a name of its own and renamed into place, so that test
    // processes running side by side never write the same file.
    const std::string out = (work / "kcppeer").string();
    // The process id keeps the names apart. The temporary file sits in the same directory as the
    // target, so the rename replaces it in one step, and a peer already running keeps its old
    // file.
    const std::string tmp = out + "." + std::to_string(::getpid());
    const std::string src =
        std::string(TORVA_SOURCE_DIR) + "/proxy-core/transport/kcp/interop/kcppeer.go";
    // Module mode is off, so imports resolve through GOPATH alone, our directory first. The cache
    // and HOME lie under the work directory, which keeps the build out of the user's own.
    auto r = torva::testing::Run(
        go, {"build", "-o", tmp, src},
        {{"GOPATH", (work / "gopath").string() + ":" + kGoSources},
         {"GO111MODULE", "off"},
         {"GOPROXY", "off"},
         {"GOFLAGS", ""},
         {"GOCACHE", (work / "cache").string()},
         {"HOME", work.string()}},
        work.string(), std::chrono::seconds(240));
    if (r.exit_code != 0) {
      p.why_not = "go build failed: " + r.err;
      return p;
    }
    fs::rename(tmp, out, ec);
    if (ec) {
      p.why_not = "cannot place the Go peer: " + ec.message();
      return p;
    }
    p.binary = out;
    return p;
  }();
  return peer;
}

// The same seed gives the same bytes on every run.
Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::uint16_t PortAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  const auto line_end = text.find('\n', at);
  const std::string addr = text.substr(at + marker.size(), line_end - at - marker.size());
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

constexpr double kLoss = 0.03;
// 4194304 bytes need at least 2797 datagrams of 1500 bytes each way; losing 3 percent of those is
// about 84, above the 50 drops the tests ask for. It must stay a multiple of the 32768-byte writes
// below, here 128 of them, or the last write would run past the data.
constexpr std::size_t kBytes = 4 << 20;

TEST(KCPInterop, OurClientEchoesThroughGoServer) {
  const GoPeer& go = BuildGoPeer();
  if (go.binary.empty()) GTEST_SKIP() << go.why_not;
  // Port 0 lets the system pick a free port, which the server then prints.
  torva::testing::Process server(go.binary, {"-mode", "server", "-addr", "127.0.0.1:0"});
  ASSERT_TRUE(server.WaitForOutput("listening ", 10s)) << server.Err();
  testing::LossyRelay relay(PortAfter(server.Out(), "listening "), kLoss, 21);

  const Bytes data = Random(kBytes, 5);
  asio::io_context io;
  std::optional<Bytes> got;
  SessionStats stats;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialKCP(relay.address());
    CO_ASSERT_OK(conn);
    auto& c = **conn;
    (void)c.SetDeadline(Clock::now() + 30s);
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t off = 0; off < data.size(); off += 32768) {
        if (!(co_await c.Write(asio::buffer(data.data() + off, 32768)))) co_return;
      }
    };
    // Sets got only after the full length has arrived, so an empty got stands for any failure on
    // the way.
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(data.size());
      if (co_await ReadFull(c, asio::buffer(buf))) got = std::move(buf);
    };
    // Both directions run at once; sending everything before reading the echo could stall when the
    // send windows fill up.
    co_await (writer() && reader());
    // Copied here because the connection ends with this coroutine, before the checks run.
    stats = c.Stats();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Longer than the 30 s deadline on the connection, so a stalled transfer ends as a failed read
  // or write inside the coroutine. An exception from the coroutine is rethrown out of this call
  // and fails the test.
  io.run_for(40s);
  ASSERT_TRUE(got) << server.Err();
  EXPECT_TRUE(*got == data);
  // Without real losses the recovery check below would prove nothing.
  EXPECT_GT(relay.dropped(), 50u);
  EXPECT_GT(stats.fec.recovered, 0u) << "no parity recovery on our side";
  EXPECT_EQ(stats.fec.errors, 0u);
  EXPECT_GT(stats.fec.parity_shards, 0u);
  EXPECT_EQ(stats.raw_in, 0u);  // the Go side frames everything
}

TEST(KCPInterop, GoClientEchoesThroughOurListener) {
  const GoPeer& go = BuildGoPeer();
  if (go.binary.empty()) GTEST_SKIP() << go.why_not;
  asio::io_context io;
  auto l = KCPListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // Written by the coroutine on the runner thread and checked by the test thread after the join.
  std::atomic<std::uint64_t> recovered{0}, errors{0}, echoed{0};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await (*l)->Accept();
    if (!conn) co_return;
    Bytes buf(65536);
    for (;;) {
      auto n = co_await (*conn)->Read(asio::buffer(buf));
      if (!n) break;
      if (!(co_await (*conn)->Write(asio::buffer(buf.data(), *n)))) break;
      echoed += *n;
      // Taken after each echo, while the connection is alive, so the last values remain once the
      // client has gone.
      const SessionStats s = (*conn)->Stats();
      recovered = s.fec.recovered;
      errors = s.fec.errors;
    }
  }, asio::detached);
  // The listener needs a thread of its own, because the test thread waits in Run until the Go
  // client exits.
  std::thread runner([&] { io.run_for(60s); });
  {
    testing::LossyRelay relay(static_cast<std::uint16_t>(std::stoi((*l)->Addr().substr(10))),
                              kLoss, 33);
    auto r = torva::testing::Run(go.binary,
                                 {"-mode", "client", "-addr", relay.address(), "-bytes",
                                  std::to_string(kBytes), "-seed", "9", "-timeout", "30s"},
                                 {}, "", 40s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok " + std::to_string(kBytes) + "\n");
    EXPECT_GT(relay.dropped(), 50u);
  }
  // Posted so that Close runs on the thread that drives the listener instead of alongside it. The
  // join then returns when the context runs out of work, or when its 60 s are over.
  asio::post(io, [&] { (*l)->Close(); });
  runner.join();
  // Exact equality: a lost or repeated stretch of the stream would change the sum.
  EXPECT_EQ(echoed.load(), kBytes);
  EXPECT_GT(recovered.load(), 0u) << "no parity recovery on our side";
  EXPECT_EQ(errors.load(), 0u);
}

}  // namespace
}  // namespace torva::transport::kcp
