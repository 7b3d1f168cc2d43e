// The main road over the ws and quic transports, with real programs:
// curl -> torva-client (SOCKS5) -> tunnel-server -> a local HTTP server,
// several downloads at once, each byte-exact.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "client/tunnel_testing.hpp"
#include "testing/e2e_util.hpp"
#include "testing/http_file_server.hpp"
#include "testing/process.hpp"
#include "testing/torva_client_process.hpp"

namespace {

using torva::client::testing::TunnelServerProcess;
using torva::testing::BinPath;
using torva::testing::FreeTcpPort;
using torva::testing::MakeTempDir;
using torva::testing::Process;
using torva::testing::WriteFile;
using namespace std::chrono_literals;
using torva::testing::ReadAll;
using torva::testing::Sha256;
using torva::testing::HttpFileServer;
using torva::testing::RandomContent;

const char kToken[] = "wsquic-token-0123456789abcdef0123";
// Directory with the certificate and key that the server config names; the path is built from the
// source tree, so the test does not depend on its working directory.
const std::string kTestData = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/";

class ClientProcess : public torva::testing::TorvaClientProcess {
 public:
  // The client uses the same kToken that ServerConfig lists.
  ClientProcess(const std::string& protocol, const std::string& server)
      : TorvaClientProcess(protocol, server, kToken) {}
};

struct Download {
  int exit_code;
  std::string body;
  std::string err;
};

// The process limit of 40s leaves room above curl's own 30s, so that a slow download ends with
// curl's message. The blanked proxy variables keep the caller's environment from sending curl
// around the SOCKS port.
Download Curl(int socks_port, int http_port) {
  const std::string out = MakeTempDir() + "/out";
  auto r = torva::testing::Run(
      "/usr/bin/curl",
      {"-sS", "--max-time", "30", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port),
       "-o", out, fmt::format("http://127.0.0.1:{}/file", http_port)},
      {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""},
       {"http_proxy", ""}, {"HTTP_PROXY", ""}},
      "", 40s);
  return {r.exit_code, ReadAll(out), r.err};
}

// The certificate and key are set for both transports, so one config text serves ws and quic.
std::string ServerConfig(const std::string& transport) {
  return fmt::format(R"({{"listen": "127.0.0.1:0", "transport": "{}", "tokens": ["{}"],
      "log_level": "debug", "tls_cert": "{}", "tls_key": "{}"}})",
                     transport, kToken, kTestData + "server.crt", kTestData + "server.key");
}

class WsQuicE2ETest : public ::testing::TestWithParam<std::string> {};

TEST_P(WsQuicE2ETest, ParallelCurlDownloadsAreByteExact) {
  const std::string transport = GetParam();
  // 4194307 bytes; the 3 extra bytes leave an uneven tail behind the full blocks.
  HttpFileServer http(RandomContent(4 * 1024 * 1024 + 3, 5));
  TunnelServerProcess server(ServerConfig(transport));
  ClientProcess client(transport, server.addr());

  constexpr int kParallel = 4;
  std::vector<std::future<Download>> downloads;
  for (int i = 0; i < kParallel; ++i) {
    // launch::async is needed for real parallelism: a deferred task would run inside get(), one
    // after another. The lambda borrows client and http, which are declared before the futures. If
    // an assertion leaves the test early, the futures are destroyed first, and their destructors
    // wait for the running curls.
    downloads.push_back(std::async(std::launch::async, [&] { return Curl(client.port(), http.port()); }));
  }
  for (auto& f : downloads) {
    Download d = f.get();
    ASSERT_EQ(d.exit_code, 0) << d.err << "\nclient:\n"
                              << client.process().Out() << "\nserver:\n"
                              << server.process().Out();
    EXPECT_EQ(d.body.size(), http.content().size());
    EXPECT_EQ(Sha256(d.body), Sha256(http.content()));
  }
  // Through the tunnel, one tunnel per download.
  const std::string out = server.process().Out();
  const std::string mark = fmt::format("target 127.0.0.1:{} command 1", http.port());
  int seen = 0;
  // Restarting one character behind the last hit counts each log line with the mark once.
  for (auto p = out.find(mark); p != std::string::npos; p = out.find(mark, p + 1)) ++seen;
  // More than a check that curl used the tunnel: four downloads must give exactly four target
  // lines, so a missing request or a repeated one fails too.
  EXPECT_EQ(seen, kParallel) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, WsQuicE2ETest, ::testing::Values("ws", "quic"));

}  // namespace
