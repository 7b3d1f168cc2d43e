// The UDP transports over a link that loses packets: curl -> torva-client
// (SOCKS5, root namespace) -> kcp or quic over a link dropping 10% of the
// UDP datagrams each way -> tunnel-server (its own network namespace) -> an
// HTTP server on that namespace's loopback. A download and an upload run at
// once, and both must arrive byte-exact. Over kcp the same road also lives
// through a total outage of the link of 5 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "testing/e2e_util.hpp"
#include "testing/lossy_netns.hpp"
#include "testing/process.hpp"

namespace {

using torva::testing::BinPath;
using torva::testing::FreeTcpPort;
using torva::testing::LossCounters;
using torva::testing::LossyNetns;
using torva::testing::MakeTempDir;
using torva::testing::Process;
using torva::testing::ReadAll;
using torva::testing::RunResult;
using torva::testing::Sha256;
using torva::testing::WriteFile;
using namespace std::chrono_literals;

const char kToken[] = "lossy-net-token-0123456789abcdef";
const std::string kTestData = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/";
constexpr int kLossPercent = 10;
// Modest, so the sanitizer builds stay quick.
constexpr std::size_t kDownloadSize = 3 * 1024 * 1024 + 7;
constexpr std::size_t kUploadSize = 3 * 1024 * 1024 + 11;

// GET serves the file named on the command line; PUT answers with the
// length and SHA-256 of the body it received. Under /paced/ both go at
// about 1.5 MB/s, 32 KiB every 20 ms.
const char kHttpServer[] = R"(import hashlib, http.server, sys, time
path = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def pause(self):
        if self.path.startswith("/paced/"):
            time.sleep(0.02)
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for i in range(0, len(body), 32768):
            self.wfile.write(body[i:i + 32768])
            self.pause()
    def do_GET(self):
        with open(path, "rb") as f:
            self.reply(f.read())
    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        h, got = hashlib.sha256(), 0
        while left > 0:
            chunk = self.rfile.read(min(left, 32768))
            self.pause()
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
            left -= len(chunk)
        self.reply(f"{got} {h.hexdigest()}".encode())
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("listening on", server.server_address[1], flush=True)
server.serve_forever()
)";

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The port a program printed, as the first group of `pattern`; 0 if none.
int PrintedPort(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return 0;
  return std::stoi(m[1]);
}

RunResult Curl(int socks_port, std::vector<std::string> args) {
  std::vector<std::string> all{"-sS", "--fail", "--max-time", "90", "--socks5-hostname",
                               fmt::format("127.0.0.1:{}", socks_port)};
  all.insert(all.end(), args.begin(), args.end());
  return torva::testing::Run("/usr/bin/curl", all,
                             {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""},
                              {"all_proxy", ""}, {"http_proxy", ""}, {"HTTP_PROXY", ""}},
                             "", 100s);
}

std::string Rate(const LossCounters& c) {
  return fmt::format("{}/{} ({:.1f}%)", c.dropped, c.seen,
                     c.seen > 0 ? 100.0 * static_cast<double>(c.dropped) / c.seen : 0.0);
}

// The files are a few MiB each: gone with the test, whatever its end.
struct RemovedAtEnd {
  const std::string& dir;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The road's programs; locals of a test body, so they end before the link.
struct Road {
  std::unique_ptr<Process> http, server, client;
  int http_port = 0, socks_port = 0;
  std::string Logs() const {
    return "\nclient:\n" + client->Out() + client->Err() + "\nserver:\n" + server->Out() +
           server->Err();
  }
};

// Starts the HTTP server serving dir/file and the tunnel-server inside the
// namespace and torva-client outside, over `transport`.
void StartRoad(const LossyNetns& net, const std::string& transport, const std::string& dir,
               Road& road) {
  WriteFile(dir + "/server.py", kHttpServer);
  road.http = net.Start("/usr/bin/python3", {dir + "/server.py", dir + "/file"});
  ASSERT_TRUE(road.http->WaitForOutput("listening on ")) << road.http->Err();
  road.http_port = PrintedPort(road.http->Out(), R"(listening on (\d+))");
  ASSERT_NE(road.http_port, 0) << road.http->Out();

  std::string tls;
  if (transport == "quic") {
    tls = fmt::format(R"(, "tls_cert": "{}", "tls_key": "{}")", kTestData + "server.crt",
                      kTestData + "server.key");
  }
  WriteFile(dir + "/server.json",
            fmt::format(R"({{"listen": "{}:0", "transport": "{}", "tokens": ["{}"],
                "log_level": "debug"{}}})",
                        net.ns_ip(), transport, kToken, tls));
  road.server = net.Start(BinPath("tunnel-server"), {"-config", dir + "/server.json"});
  ASSERT_TRUE(road.server->WaitForOutput("tunnel-server listening on ", 20s))
      << road.server->Out() << road.server->Err();
  const int server_port = PrintedPort(road.server->Out(), R"(listening on \S+:(\d+) )");
  ASSERT_NE(server_port, 0) << road.server->Out();

  road.socks_port = FreeTcpPort();
  WriteFile(dir + "/client.json",
            fmt::format(R"({{"log_level": "info", "client": {{"socks5_port": {},
                "server_addr": "{}:{}", "token": "{}", "encrypt": true, "protocol": "{}"}}}})",
                        road.socks_port, net.ns_ip(), server_port, kToken, transport));
  road.client = std::make_unique<Process>(
      BinPath("torva-client"), std::vector<std::string>{"-config", dir + "/client.json"},
      std::map<std::string, std::string>{{"LOG_LEVEL", ""}, {"SOCKS5_PORT", ""},
                                         {"SERVER_ADDR", ""}, {"CLIENT_TOKEN", ""},
                                         {"CLIENT_ENCRYPT", ""}});
  ASSERT_TRUE(road.client->WaitForOutput(
      fmt::format("SOCKS5 服务器启动在端口 {}", road.socks_port), 20s))
      << road.client->Out() << road.client->Err();
}

// Both went through the tunnel, each once.
void ExpectTunnelsFor(const Road& road) {
  const std::string mark = fmt::format("target 127.0.0.1:{} command 1", road.http_port);
  const std::string slog = road.server->Out();
  int seen = 0;
  for (auto p = slog.find(mark); p != std::string::npos; p = slog.find(mark, p + 1)) ++seen;
  EXPECT_EQ(seen, 2) << slog;
}

// The download and the upload both ended well and arrived byte-exact.
void ExpectBothArrived(const Road& road, const std::string& dir, const RunResult& d,
                       const RunResult& u, const std::string& download,
                       const std::string& upload) {
  const std::string logs = road.Logs();
  ASSERT_EQ(d.exit_code, 0) << "download: " << d.err << logs;
  const std::string body = ReadAll(dir + "/downloaded");
  EXPECT_EQ(body.size(), download.size());
  EXPECT_EQ(Sha256(body), Sha256(download));
  ASSERT_EQ(u.exit_code, 0) << "upload: " << u.err << logs;
  EXPECT_EQ(u.out, fmt::format("{} {}", upload.size(), Sha256(upload)));
}

// Stopped, not killed: under the sanitizer builds the programs report on
// stderr, leaks only at exit, and a kill would lose that.
void StopRoad(Road& road) {
  road.client->Signal(SIGINT);
  road.server->Signal(SIGTERM);
  const RunResult client_end = road.client->Wait(15s);
  const RunResult server_end = road.server->Wait(15s);
  EXPECT_EQ(client_end.exit_code, 0) << client_end.err;
  EXPECT_EQ(server_end.exit_code, 0) << server_end.err;
  for (const std::string& err : {road.client->Err(), road.server->Err()}) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }
}

class LossyLinkE2ETest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    net_ = LossyNetns::Create(kLossPercent, &why);
    if (!net_) GTEST_SKIP() << "cannot build a lossy link on this machine: " << why;
  }
  // The test's processes are locals of its body: they end before the link.
  std::unique_ptr<LossyNetns> net_;
};

TEST_P(LossyLinkE2ETest, DownloadAndUploadAreByteExactAtTenPercentLoss) {
  const std::string transport = GetParam();
  const std::string dir = MakeTempDir();
  const RemovedAtEnd remove_dir{dir};

  // The destination, inside the namespace, on its loopback only: the
  // download cannot reach it except through the tunnel.
  const std::string download = RandomBytes(kDownloadSize, 10);
  const std::string upload = RandomBytes(kUploadSize, 11);
  WriteFile(dir + "/file", download);
  WriteFile(dir + "/upload", upload);
  Road road;
  ASSERT_NO_FATAL_FAILURE(StartRoad(*net_, transport, dir, road));
  const int socks_port = road.socks_port;
  const int http_port = road.http_port;

  const auto started = std::chrono::steady_clock::now();
  const std::string url = fmt::format("http://127.0.0.1:{}/", http_port);
  auto down = std::async(std::launch::async, [&] {
    return Curl(socks_port, {"-o", dir + "/downloaded", url + "file"});
  });
  auto up = std::async(std::launch::async, [&] {
    return Curl(socks_port, {"-H", "Expect:", "-T", dir + "/upload", url + "sink"});
  });
  const RunResult d = down.get();
  const RunResult u = up.get();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  const LossCounters in = net_->Inbound();
  const LossCounters out = net_->Outbound();
  std::cout << fmt::format("[ {} ] {:.1f} MiB each way in {} ms; dropped inbound {}, outbound {}\n",
                           transport, kDownloadSize / 1048576.0, took.count(), Rate(in),
                           Rate(out));

  ASSERT_NO_FATAL_FAILURE(ExpectBothArrived(road, dir, d, u, download, upload));

  ExpectTunnelsFor(road);
  StopRoad(road);

  // The loss was real, both ways, per datagram (a few MiB are thousands of
  // them, not a few hundred GSO batches), and near the rate asked for.
  for (const auto& [what, c] : {std::pair{"inbound", in}, std::pair{"outbound", out}}) {
    SCOPED_TRACE(what);
    EXPECT_GT(c.dropped, 0);
    ASSERT_GT(c.seen, 1000);
    const double rate = static_cast<double>(c.dropped) / static_cast<double>(c.seen);
    EXPECT_GT(rate, 0.05);
    EXPECT_LT(rate, 0.15);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LossyLinkE2ETest, ::testing::Values("kcp", "quic"));

// Everything on the link is dropped for 5 s (a Wi-Fi hand-over) while a
// download and an upload run over kcp, slowed so they outlast it. No
// tunnel ends: both resume and arrive byte-exact.
TEST(KcpOutageE2ETest, FiveSecondOutageEndsNoTunnel) {
  std::string why;
  auto net = LossyNetns::Create(0, &why);
  if (!net) GTEST_SKIP() << "cannot build a link on this machine: " << why;
  const std::string dir = MakeTempDir();
  const RemovedAtEnd remove_dir{dir};
  constexpr std::size_t kSize = 6 * 1024 * 1024 + 3;
  const std::string download = RandomBytes(kSize, 20);
  const std::string upload = RandomBytes(kSize, 21);
  WriteFile(dir + "/file", download);
  WriteFile(dir + "/upload", upload);
  {
    Road road;
    ASSERT_NO_FATAL_FAILURE(StartRoad(*net, "kcp", dir, road));
    // About 4 s each when paced: still running when the link goes.
    const std::string url = fmt::format("http://127.0.0.1:{}/paced/", road.http_port);
    auto down = std::async(std::launch::async, [&] {
      return Curl(road.socks_port, {"-o", dir + "/downloaded", url + "file"});
    });
    auto up = std::async(std::launch::async, [&] {
      return Curl(road.socks_port, {"-H", "Expect:", "-T", dir + "/upload", url + "sink"});
    });
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(net->SetOutage(true));
    std::this_thread::sleep_for(1s);
    std::error_code ec;  // none yet counts as 0
    const auto during = std::filesystem::file_size(dir + "/downloaded", ec);
    std::this_thread::sleep_for(3900ms);
    // Nothing came through in the meantime: the outage was total.
    const auto late = std::filesystem::file_size(dir + "/downloaded", ec);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(net->SetOutage(false));
    const RunResult d = down.get();
    const RunResult u = up.get();
    EXPECT_EQ(late, during);
    EXPECT_GT(during, 0u);
    EXPECT_LT(during, kSize);
    ASSERT_NO_FATAL_FAILURE(ExpectBothArrived(road, dir, d, u, download, upload));
    ExpectTunnelsFor(road);
    StopRoad(road);
  }
}

bool NetnsExists(const std::string& name) {
  const RunResult r = torva::testing::Run("/usr/sbin/ip", {"netns", "list"}, {}, "", 10s);
  return r.out.find(name + " ") != std::string::npos ||
         r.out.find(name + "\n") != std::string::npos;
}

// The link is removed when the test ends, and a namespace left by a run
// that died is swept by the next one.
TEST(LossyNetnsTest, RemovesWhatItMadeAndSweepsLeftovers) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string stale = fmt::format("{}{}-0", LossyNetns::kPrefix, gone);
  const RunResult add = torva::testing::Run("/usr/sbin/ip", {"netns", "add", stale}, {}, "", 10s);
  if (add.exit_code != 0) GTEST_SKIP() << "cannot create network namespaces here: " << add.err;
  ASSERT_TRUE(NetnsExists(stale));

  std::string why;
  auto net = LossyNetns::Create(kLossPercent, &why);
  ASSERT_NE(net, nullptr) << why;
  EXPECT_FALSE(NetnsExists(stale));
  const std::string name = net->name();
  const std::string middle = net->link_name();
  const std::string link = net->host_link();
  ASSERT_TRUE(NetnsExists(name));
  ASSERT_TRUE(NetnsExists(middle));
  net.reset();
  EXPECT_FALSE(NetnsExists(name));
  EXPECT_FALSE(NetnsExists(middle));
  EXPECT_NE(torva::testing::Run("/usr/sbin/ip", {"link", "show", link}, {}, "", 10s).exit_code, 0);
}

}  // namespace
