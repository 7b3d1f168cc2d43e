// The main road with real programs: vpn_connect starts the real torva-client
// found in bin/resources/bin, curl goes through its SOCKS5 port and the real
// tunnel-server to a local HTTP server; vpn_disconnect ends it all.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "client/tunnel_testing.hpp"
#include "testing/process.hpp"
#include "testing/vpn_test_support.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace zarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torva::testing::Process;

const char kToken[] = "vpn-e2e-token-0123456789abcdef01";

bool CanConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool CoreChildRunning() {
  for (const auto& p : ListProcesses())
    if (p.ppid == ::getpid() && p.name == "torva-client" && !p.zombie) return true;
  return false;
}

TEST(TunnelE2ETest, CurlReachesALocalServerThroughTheTunnel) {
  const std::string bin = TORVA_BIN_DIR;
  if (!fs::exists(bin + "/tunnel-server") || !fs::exists(bin + "/resources/bin/torva-client"))
    GTEST_SKIP() << "tunnel-server or torva-client not built";

  // A local HTTP server with one file.
  const std::string dir = testing::TempDir();
  torva::testing::WriteFile(dir + "/hello.txt", "hello through the tunnel\n");
  const std::uint16_t http_port = testing::FreePort();
  Process http("/usr/bin/python3",
               {"-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                "--directory", dir});
  ASSERT_TRUE(testing::WaitUntil([&] { return CanConnect(http_port); }, 10s)) << http.Err();

  torva::client::testing::TunnelServerProcess server(fmt::format(
      R"({{"listen": "127.0.0.1:0", "transport": "tcp", "tokens": ["{}"], "log_level": "debug"}})",
      kToken));

  // The product's pieces, with a free port in place of 5080 and the Linux
  // system-proxy backend.
  std::ostringstream out, err;
  Console console(out, err);
  VpnManagerOptions options = testing::TestManagerOptions("");
  options.start_check = 500ms;
  VpnManager vpn(console, options);
  SystemCommandRunner runner;
  ProxyManager proxy(BuildProxyPlatform(), runner, console);
  const std::uint16_t socks_port = testing::FreePort();
  TunnelService service(vpn, proxy, console, TunnelOptions{socks_port, 50ms});

  VpnConnectParams params{"127.0.0.1", std::to_string(server.port()), "本地", "TCP", kToken,
                          "smart2"};
  const AppHandle app{bin};
  auto id = service.vpn_connect(params, &app);
  ASSERT_TRUE(id.ok()) << id.error() << "\n" << out.str() << err.str();
  const std::string config_path = *vpn.config_file_path();
  ASSERT_TRUE(testing::WaitUntil([&] { return CanConnect(socks_port); }, 10s));

  auto curl = torva::testing::Run(
      "/usr/bin/curl",
      {"-sS", "--max-time", "20", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port),
       fmt::format("http://127.0.0.1:{}/hello.txt", http_port)},
      {{"NO_PROXY", ""}, {"no_proxy", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""}}, "", 30s);
  EXPECT_EQ(curl.exit_code, 0) << curl.err << "\nserver:\n" << server.process().Out();
  EXPECT_EQ(curl.out, "hello through the tunnel\n");
  // It went through the tunnel, not around it.
  EXPECT_NE(server.process().Out().find(fmt::format("target 127.0.0.1:{}", http_port)),
            std::string::npos)
      << server.process().Out();
  // Linux has no system proxy control: the connection stands, the user is told.
  EXPECT_NE(out.str().find(fmt::format(
                "VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:{}", socks_port)),
            std::string::npos);

  auto r = service.vpn_disconnect();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(CoreChildRunning());
  EXPECT_FALSE(fs::exists(config_path));
  EXPECT_FALSE(VpnManager::is_port_in_use(socks_port));
}

}  // namespace
}  // namespace zarvik
