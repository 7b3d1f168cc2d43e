#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/fake_systems.hpp"
#include "testing/vpn_test_support.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace zarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMac;

// The valid baseline: the tables copy it and change one field, so a failure can be put down to
// that field.
nlohmann::json ParamsJson() {
  return {{"domain", "127.0.0.1"}, {"port", "443"},         {"group_name", "香港"},
          {"agent_protocol", "TCP"}, {"user_token", "tok"}, {"smart_mode", "smart1"}};
}

VpnConnectParams Params(std::string smart_mode = "smart1") {
  auto p = *Decoder<VpnConnectParams>::Decode(ParamsJson());
  p.smart_mode = std::move(smart_mode);
  return p;
}

// --- argument reading -------------------------------------------------------

TEST(VpnConnectParamsTest, DecodingTable) {
  // Gives each case its own changed copy of the baseline, so the cases cannot affect one another.
  auto with = [](auto change) {
    nlohmann::json j = ParamsJson();
    change(j);
    return j;
  };
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string error;  // empty: decodes
  } cases[] = {
      {"Object", ParamsJson(), ""},
      {"ExtraKeyIgnored", with([](auto& j) { j["extra"] = 1; }), ""},
      {"Array", nlohmann::json::array({"127.0.0.1", "443", "g", "tcp", "tok", "smart1"}), ""},
      {"MissingPort", with([](auto& j) { j.erase("port"); }), "missing field `port`"},
      {"PortNumber", with([](auto& j) { j["port"] = 443; }),
       "invalid type: integer `443`, expected a string"},
      {"ShortArray", nlohmann::json::array({"a", "1", "g", "tcp", "tok"}),
       "invalid length 5, expected struct VpnConnectParams with 6 elements"},
      {"LongArray", nlohmann::json::array({"a", "1", "g", "tcp", "tok", "smart1", "x"}),
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = Decoder<VpnConnectParams>::Decode(c.value);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated just when the expectation fails, so it is not asked of
      // a successful result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(VpnConnectParamsTest, BadParamsFailTheCommandBeforeItRuns) {
  nlohmann::json args = {{"params", {{"domain", "a"}}}};
  const Args call("vpn_connect", &args);
  std::optional<Result<std::string>> r;
  for (const TunnelCommand& c : TunnelCommands())
    if (c.name == "vpn_connect") r.emplace(RunSync(c.async_fn(call)));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "invalid args `params` for command `vpn_connect`: missing field `port`");
}

// Each row replaces one field of the baseline. The quote in QuoteInDomain is outside the host-name
// characters, so the address is refused. PortTooBig has five digits like PortMax and is caught by
// the range test, not by the length.
TEST(MakeVpnConfigTest, Table) {
  struct Case {
    const char* name;
    std::string field, value;
    std::string expected;  // "domain|port|global" on success, or the failure text
  } cases[] = {
      {"Smart1", "smart_mode", "smart1", "127.0.0.1|443|0"},
      {"Smart2", "smart_mode", "smart2", "127.0.0.1|443|1"},
      {"SmartCaps", "smart_mode", "SMART1", "无效的智能模式"},
      {"SmartDigit", "smart_mode", "smart3", "无效的智能模式"},
      {"SmartEmpty", "smart_mode", "", "无效的智能模式"},
      {"HostName", "domain", "hk-1.node.example.com", "hk-1.node.example.com|443|0"},
      {"Ipv6Bracketed", "domain", "2001:db8::1", "[2001:db8::1]|443|0"},
      {"QuoteInDomain", "domain", "a\",\"token\":\"x", "无效的服务器地址: a\",\"token\":\"x"},
      {"SpaceInDomain", "domain", "a b", "无效的服务器地址: a b"},
      {"EmptyDomain", "domain", "", "无效的服务器地址: "},
      {"PortText", "port", "443abc", "无效的服务器端口: 443abc"},
      {"PortZero", "port", "0", "无效的服务器端口: 0"},
      {"PortTooBig", "port", "65536", "无效的服务器端口: 65536"},
      {"PortMax", "port", "65535", "127.0.0.1|65535|0"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = ParamsJson();
    j[c.field] = c.value;
    auto r = MakeVpnConfig(*Decoder<VpnConnectParams>::Decode(j), 5080);
    std::string got = r.ok() ? fmt::format("{}|{}|{}", r->domain, r->port, int(r->global_mode))
                             : r.error();
    EXPECT_EQ(got, c.expected) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->socks_port, 5080);
      EXPECT_EQ(r->agent_protocol, "TCP");  // lower-cased only in the file
    }
  }
}

// --- the commands over a stand-in core and a fake macOS --------------------

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() {
    mac_.services = {{"Wi-Fi", "en0"}};
    mac_.default_interface = "en0";
    auto& wifi = *mac_.Find("Wi-Fi");
    wifi.socks_on = true;
    wifi.server = "10.1.1.1";
    wifi.port = "1080";
  }

  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  void ClearOutput() {
    out_.str("");
    err_.str("");
  }

  // The order of these members matters. Each is built from those above it, and destruction runs
  // the other way: service_ goes first and joins its watcher while vpn_, proxy_ and console_ still
  // exist.
  const std::uint16_t port_ = testing::FreePort();
  FakeMac mac_;
  std::ostringstream out_, err_;
  Console console_{out_, err_};
  VpnManager vpn_{console_, testing::TestManagerOptions(ZARVIK_FAKE_CORE)};
  ProxyManager proxy_{ProxyPlatform::kMacOS, mac_, console_};
  // A 20 ms interval in place of the default 200 ms lets the watcher notice a dead core quickly.
  TunnelService service_{vpn_, proxy_, console_, TunnelOptions{port_, 20ms}};
};

TEST_F(TunnelTest, ConnectSetsTheProxyAndDisconnectPutsItBack) {
  auto id = service_.vpn_connect(Params(), nullptr);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(mac_.Effective("Wi-Fi"), fmt::format("on 127.0.0.1:{}", port_));
  EXPECT_NE(Out().find(fmt::format("VPN已连接并设置系统代理: 127.0.0.1:{}\n", port_)),
            std::string::npos);
  EXPECT_EQ(service_.vpn_status(), fmt::format(R"({{"connected":true,"connection_id":"{}"}})", *id));

  // Read before the disconnect, because afterwards the manager holds no file and
  // config_file_path() is empty.
  const std::string path = *vpn_.config_file_path();
  ClearOutput();
  auto r = service_.vpn_disconnect();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "已断开连接");
  // Compares the whole text, so the order of the steps is tested too. The line about the restored
  // macOS proxy comes twice: once from restore_system_proxy and once from the cleanup that follows
  // it.
  EXPECT_EQ(Out(),
            "开始断开VPN连接...\n"
            "正在关闭torva进程...\n"
            "torva进程已关闭\n"
            "VPN连接已断开\n"
            "断开前代理状态:\n非Windows系统\n"
            "macOS系统代理已恢复到原始状态\n"
            "已调用恢复系统代理\n"
            "执行强制代理清理验证...\n"
            "macOS系统代理已恢复到原始状态\n"
            "最终代理状态:\n非Windows系统\n"
            "VPN断开完成\n");
  EXPECT_EQ(mac_.Effective("Wi-Fi"), "on 10.1.1.1:1080");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(service_.vpn_status(), R"({"connected":false,"connection_id":null})");
}

// "Smart2" differs from a valid mode by its capital alone. No output and no recorded macOS call
// show that it was refused before the process sweep and the proxy were reached.
TEST_F(TunnelTest, InvalidModeDoesNothingAtAll) {
  testing::Stray stray(testing::Stray::kImpostor);
  auto r = service_.vpn_connect(Params("Smart2"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无效的智能模式");
  EXPECT_EQ(Out(), "");
  EXPECT_TRUE(mac_.calls.empty());
  EXPECT_FALSE(vpn_.get_connection_id().has_value());
}

// The count is taken after the first connect and must not grow: the failure of VpnManager::connect
// returns before set_system_proxy is called.
TEST_F(TunnelTest, SecondConnectLeavesTheProxyAlone) {
  ASSERT_TRUE(service_.vpn_connect(Params(), nullptr).ok());
  const int sets = mac_.Count("-setsocksfirewallproxy");
  auto again = service_.vpn_connect(Params(), nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "已有活跃连接");
  EXPECT_EQ(mac_.Count("-setsocksfirewallproxy"), sets);
  ASSERT_TRUE(service_.vpn_disconnect().ok());
}

// A failed proxy setting is a warning and not an error, so the id still comes back. The local
// console receives what the service and its proxy manager print, while vpn_ goes on writing to the
// fixture's, which is why err can be compared exactly.
TEST_F(TunnelTest, ProxyFailureStillConnects) {
  std::ostringstream out, err;
  Console console(out, err);
  ProxyManager linux_proxy(ProxyPlatform::kUnsupported, mac_, console);
  TunnelService service(vpn_, linux_proxy, console, TunnelOptions{port_, 20ms});
  auto id = service.vpn_connect(Params(), nullptr);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(vpn_.is_process_running());
  EXPECT_EQ(err.str(), "设置系统代理失败: 当前系统不支持设置系统代理\n");
  EXPECT_NE(out.str().find(fmt::format(
                "VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:{}\n", port_)),
            std::string::npos);
  ASSERT_TRUE(service.vpn_disconnect().ok());
}

TEST_F(TunnelTest, CoreDyingOnItsOwnRestoresTheProxyAtOnce) {
  auto id = service_.vpn_connect(Params(), nullptr);
  ASSERT_TRUE(id.ok());
  const std::string path = *vpn_.config_file_path();
  // The name has 15 characters, the most that Linux keeps of a process name, so a longer program
  // name shows up cut like this.
  testing::KillChildrenNamed("zarvik_fake_cor");
  // The repair happens on the watcher's thread some time after the kill, so the test has to wait
  // for it.
  ASSERT_TRUE(testing::WaitUntil([&] { return mac_.Effective("Wi-Fi") == "on 10.1.1.1:1080"; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists(path); }));
  EXPECT_FALSE(proxy_.saved_state().has_value());
  // The watcher releases the file and cleans up the proxy but does not clear the id, so the status
  // still shows it beside connected false.
  EXPECT_EQ(service_.vpn_status(), fmt::format(R"({{"connected":false,"connection_id":"{}"}})", *id));

  // A new connect after that saves the user's setting again, not ours.
  ASSERT_TRUE(service_.vpn_connect(Params(), nullptr).ok());
  ASSERT_TRUE(service_.vpn_disconnect().ok());
  EXPECT_EQ(mac_.Effective("Wi-Fi"), "on 10.1.1.1:1080");
}

TEST_F(TunnelTest, CleanupOnExitWithoutACore) {
  auto r = service_.cleanup_on_exit();
  EXPECT_EQ(r, "清理完成");
  EXPECT_EQ(Out(), "正在执行应用退出清理...\n代理设置已清理\n");
  // Nothing saved and the setting is the user's own: left exactly as it is.
  EXPECT_EQ(mac_.Effective("Wi-Fi"), "on 10.1.1.1:1080");
}

// The same command with a core running: the output shows the core ended before the proxy is
// restored.
TEST_F(TunnelTest, CleanupOnExitWithACore) {
  ASSERT_TRUE(service_.vpn_connect(Params(), nullptr).ok());
  ClearOutput();
  EXPECT_EQ(service_.cleanup_on_exit(), "清理完成");
  EXPECT_EQ(Out(),
            "正在执行应用退出清理...\n"
            "正在关闭torva进程...\n"
            "torva进程已关闭\n"
            "VPN连接已断开\n"
            "VPN连接已清理\n"
            "macOS系统代理已恢复到原始状态\n"
            "代理设置已清理\n");
  EXPECT_FALSE(vpn_.is_process_running());
  EXPECT_EQ(mac_.Effective("Wi-Fi"), "on 10.1.1.1:1080");
  // Sent twice on one unload: harmless.
  EXPECT_EQ(service_.cleanup_on_exit(), "清理完成");
}

// The command still returns its usual text when the proxy cleanup fails; the failure shows on the
// error stream alone.
TEST_F(TunnelTest, CleanupOnExitReportsAProxyFailure) {
  mac_.default_interface.reset();
  mac_.failing["-listallnetworkservices"] = 1;
  EXPECT_EQ(service_.cleanup_on_exit(), "清理完成");
  EXPECT_EQ(Err(), "清理代理设置失败: 获取网络服务列表失败\n");
}

TEST_F(TunnelTest, CloseCleanupLinesWhenNotConnected) {
  std::ostringstream close_out;
  service_.cleanup_vpn_on_close(close_out);
  EXPECT_EQ(close_out.str(),
            "Executing VPN cleanup on window close...\n"
            "VPN not connected, skipping VPN disconnect\n"
            "Proxy settings cleaned up successfully\n"
            "Window close cleanup completed\n");
  // Nothing saved, and the setting is the user's: nothing is switched off.
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(mac_.Effective("Wi-Fi"), "on 10.1.1.1:1080");
}

TEST_F(TunnelTest, CloseCleanupStopsARunningCore) {
  ASSERT_TRUE(service_.vpn_connect(Params(), nullptr).ok());
  ClearOutput();
  std::ostringstream close_out;
  service_.cleanup_vpn_on_close(close_out);
  EXPECT_EQ(close_out.str(),
            "Executing VPN cleanup on window close...\n"
            "VPN is connected, disconnecting...\n"
            "VPN disconnected successfully\n"
            "Proxy settings cleaned up successfully\n"
            "Window close cleanup completed\n");
  EXPECT_FALSE(vpn_.is_process_running());
  EXPECT_EQ(mac_.Effective("Wi-Fi"), "on 10.1.1.1:1080");
}

// The error goes to the console, the success line is left out, and the sequence still reaches its
// closing line.
TEST_F(TunnelTest, CloseCleanupGoesOnAfterAProxyFailure) {
  mac_.default_interface.reset();
  mac_.failing["-listallnetworkservices"] = 1;
  std::ostringstream close_out;
  service_.cleanup_vpn_on_close(close_out);
  EXPECT_EQ(Err(), "Failed to cleanup proxy settings: 获取网络服务列表失败\n");
  EXPECT_TRUE(close_out.str().ends_with("Window close cleanup completed\n"));
}

TEST_F(TunnelTest, ConnectRacingTheCloseCleanupLeavesNothingBehind) {
  for (int round = 0; round < 3; ++round) {
    // A new service for each round, because the shutdown flag is never cleared; vpn_ and proxy_
    // are shared by the rounds.
    TunnelService service(vpn_, proxy_, console_, TunnelOptions{port_, 20ms});
    std::thread connect([&] { (void)service.vpn_connect(Params(), nullptr); });
    // Delays of 0, 100 and 200 ms let the shutdown meet the connect at different points. Either
    // the connect sees the flag and is refused, or it holds the lock first and the cleanup then
    // ends its core.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 100));
    std::ostringstream close_out;
    service.BeginShutdown();
    service.cleanup_vpn_on_close(close_out);
    // Joined before the checks, so that a connect still waiting for the lock cannot change the
    // state under them.
    connect.join();
    EXPECT_FALSE(vpn_.is_process_running()) << "round " << round;
    // Tests just that our own address is gone: whether the proxy ends off or restored depends on
    // who won the race.
    EXPECT_NE(mac_.Effective("Wi-Fi"), fmt::format("on 127.0.0.1:{}", port_));
    // The flag outlasts the cleanup, so a connect that comes later is refused as well.
    auto late = service.vpn_connect(Params(), nullptr);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), kShuttingDownText);
  }
}

}  // namespace
}  // namespace zarvik
