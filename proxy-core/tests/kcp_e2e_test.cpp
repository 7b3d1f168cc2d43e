// The main road over kcp with real programs: parallel curl downloads ->
// torva-client (SOCKS5) -> KCP over UDP -> tunnel-server -> a local HTTP
// server, byte-exact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "testing/e2e_util.hpp"
#include "testing/http_file_server.hpp"
#include "testing/process.hpp"

namespace {

using torva::testing::BinPath;
using torva::testing::FreeTcpPort;
using torva::testing::MakeTempDir;
using torva::testing::Process;
using torva::testing::WriteFile;
using namespace std::chrono_literals;
using torva::testing::ReadAll;
using torva::testing::Sha256;
using torva::testing::CanConnect;
using torva::testing::WaitForPort;

// Runs a server and a client as child processes with generated JSON configs, serves random bytes
// over HTTP from the test itself, and lets several curls fetch them at once through the client's
// SOCKS5 port. The server has to start first, because the address it prints goes into the client's
// config. Matching hashes prove the bytes, and the server's log proves the route.
const char kToken[] = "kcp-e2e-token-0123456789abcdef01";
// The odd 5 bytes make the size 16777221, so the content does not end on a power-of-two boundary
// and the last piece is a short one.
constexpr std::size_t kFileSize = 16 * 1024 * 1024 + 5;
constexpr int kParallel = 4;  // 4 x 16 MiB: 64 MiB through the tunnels

TEST(KcpE2ETest, ParallelCurlDownloadsAreByteExact) {
  // The tunnel server, if it speaks kcp yet.
  const std::string dir = MakeTempDir();
  // Port 0 lets the system pick a free port, which is read back from the server's output below.
  // Doubled braces are fmt escapes for single ones.
  WriteFile(dir + "/server.json",
            fmt::format(R"({{"listen": "127.0.0.1:0", "transport": "kcp", "tokens": ["{}"],
                "log_level": "debug", "misbehave": {{}}}})",
                        kToken));
  Process server(BinPath("tunnel-server"), {"-config", dir + "/server.json"});
  if (!server.WaitForOutput("tunnel-server listening on ", 10s)) {
    if (server.Err().find("unsupported transport") != std::string::npos) {
      GTEST_SKIP() << "tunnel-server has no kcp listener yet";
    }
    FAIL() << "tunnel-server did not start: " << server.Err();
  }
  const std::string out = server.Out();
  const auto at = out.find("listening on ") + 13;
  const std::string server_addr = out.substr(at, out.find(' ', at) - at);

  torva::testing::HttpFileServer http(torva::testing::RandomContent(kFileSize, 64));
  const std::string& content = http.content();
  const int http_port = http.port();

  const int socks_port = FreeTcpPort();
  WriteFile(dir + "/client.json",
            fmt::format(R"({{"log_level": "info", "client": {{"socks5_port": {}, "server_addr": "{}",
                "token": "{}", "encrypt": true, "protocol": "kcp"}}}})",
                        socks_port, server_addr, kToken));
  Process client(BinPath("torva-client"), {"-config", dir + "/client.json"},
                 {{"LOG_LEVEL", ""}, {"SOCKS5_PORT", ""}, {"SERVER_ADDR", ""},
                  {"CLIENT_TOKEN", ""}, {"CLIENT_ENCRYPT", ""}});
  ASSERT_TRUE(client.WaitForOutput(fmt::format("SOCKS5 服务器启动在端口 {}", socks_port)))
      << client.Out() << client.Err();

  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing reallocates.
  std::vector<torva::testing::RunResult> results(kParallel);
  std::vector<std::string> outs(kParallel);
  std::vector<std::thread> curls;
  for (int i = 0; i < kParallel; ++i) {
    outs[i] = MakeTempDir() + "/out";
    // i is captured by value because the loop changes it while threads run; the references stay
    // valid until the joins below.
    curls.emplace_back([&, i] {
      results[i] = torva::testing::Run(
          "/usr/bin/curl",
          {"-sS", "--max-time", "30", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port),
           "-o", outs[i], fmt::format("http://127.0.0.1:{}/file", http_port)},
          {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""},
           {"http_proxy", ""}, {"HTTP_PROXY", ""}},
          "", 40s);
    });
  }
  for (auto& t : curls) t.join();
  if (client.Out().find("不支持的传输协议: kcp") != std::string::npos) {
    GTEST_SKIP() << "torva-client does not register kcp yet";
  }
  const std::string want = Sha256(content);
  for (int i = 0; i < kParallel; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i].exit_code, 0) << results[i].err << "\nclient:\n"
                                       << client.Out() << "\nserver:\n"
                                       << server.Out();
    const std::string body = ReadAll(outs[i]);
    // Tells a truncated body from a corrupted one, and the hash keeps a failure message short.
    EXPECT_EQ(body.size(), content.size());
    EXPECT_EQ(Sha256(body), want);
  }
  // They went through the tunnel, not around it.
  EXPECT_NE(server.Out().find(fmt::format("target 127.0.0.1:{} command 1", http_port)),
            std::string::npos)
      << server.Out();
}

}  // namespace
