// The UDP transports over a link that loses packets: curl -> torva-client
// (SOCKS5, root namespace) -> kcp or quic over a link dropping 10% of the
// UDP datagrams each way -> tunnel-server (its own network namespace) -> an
// HTTP server on that namespace's loopback. A download and an upload run at
// once, and both must arrive byte-exact.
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
// length and SHA-256 of the body it received.
const char kHttpServer[] = R"(import hashlib, http.server, sys
path = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open(path, "rb") as f:
            self.reply(f.read())
    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        h, got = hashlib.sha256(), 0
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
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
  WriteFile(dir + "/server.py", kHttpServer);
  auto http = net_->Start("/usr/bin/python3", {dir + "/server.py", dir + "/file"});
  ASSERT_TRUE(http->WaitForOutput("listening on ")) << http->Err();
  const int http_port = PrintedPort(http->Out(), R"(listening on (\d+))");
  ASSERT_NE(http_port, 0) << http->Out();

  std::string tls;
  if (transport == "quic") {
    tls = fmt::format(R"(, "tls_cert": "{}", "tls_key": "{}")", kTestData + "server.crt",
                      kTestData + "server.key");
  }
  WriteFile(dir + "/server.json",
            fmt::format(R"({{"listen": "{}:0", "transport": "{}", "tokens": ["{}"],
                "log_level": "debug"{}}})",
                        net_->ns_ip(), transport, kToken, tls));
  auto server = net_->Start(BinPath("tunnel-server"), {"-config", dir + "/server.json"});
  ASSERT_TRUE(server->WaitForOutput("tunnel-server listening on ", 20s))
      << server->Out() << server->Err();
  const int server_port = PrintedPort(server->Out(), R"(listening on \S+:(\d+) )");
  ASSERT_NE(server_port, 0) << server->Out();

  const int socks_port = FreeTcpPort();
  WriteFile(dir + "/client.json",
            fmt::format(R"({{"log_level": "info", "client": {{"socks5_port": {},
                "server_addr": "{}:{}", "token": "{}", "encrypt": true, "protocol": "{}"}}}})",
                        socks_port, net_->ns_ip(), server_port, kToken, transport));
  Process client(BinPath("torva-client"), {"-config", dir + "/client.json"},
                 {{"LOG_LEVEL", ""}, {"SOCKS5_PORT", ""}, {"SERVER_ADDR", ""},
                  {"CLIENT_TOKEN", ""}, {"CLIENT_ENCRYPT", ""}});
  ASSERT_TRUE(client.WaitForOutput(fmt::format("SOCKS5 服务器启动在端口 {}", socks_port), 20s))
      << client.Out() << client.Err();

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

  const std::string logs =
      "\nclient:\n" + client.Out() + client.Err() + "\nserver:\n" + server->Out() + server->Err();
  ASSERT_EQ(d.exit_code, 0) << "download: " << d.err << logs;
  const std::string body = ReadAll(dir + "/downloaded");
  EXPECT_EQ(body.size(), download.size());
  EXPECT_EQ(Sha256(body), Sha256(download));
  ASSERT_EQ(u.exit_code, 0) << "upload: " << u.err << logs;
  EXPECT_EQ(u.out, fmt::format("{} {}", upload.size(), Sha256(upload)));

  // Both went through the tunnel.
  const std::string mark = fmt::format("target 127.0.0.1:{} command 1", http_port);
  const std::string slog = server->Out();
  int seen = 0;
  for (auto p = slog.find(mark); p != std::string::npos; p = slog.find(mark, p + 1)) ++seen;
  EXPECT_EQ(seen, 2) << slog;

  // Stopped, not killed: under the sanitizer builds the programs report
  // on stderr, leaks only at exit, and a kill would lose that.
  client.Signal(SIGINT);
  server->Signal(SIGTERM);
  const RunResult client_end = client.Wait(15s);
  const RunResult server_end = server->Wait(15s);
  EXPECT_EQ(client_end.exit_code, 0) << client_end.err;
  EXPECT_EQ(server_end.exit_code, 0) << server_end.err;
  for (const std::string& err : {client.Err(), server->Err()}) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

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
