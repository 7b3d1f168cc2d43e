#include <gtest/gtest.h>

#include <sstream>

#include "proxy_manager/proxy_manager.hpp"
#include "testing/fake_systems.hpp"

namespace zarvik {
namespace {

using testing::FakeMac;
using testing::MacService;

class MacProxyTest : public ::testing::Test {
 protected:
  MacProxyTest() {
    // The default route uses en0, so tests that leave this setup alone act on Wi-Fi.
    mac.services = {{"Wi-Fi", "en0"}, {"Thunderbolt Bridge", "bridge0"}};
    mac.default_interface = "en0";
  }
  // Usable only while mac.services has a Wi-Fi entry; tests that replace the list do not call it.
  MacService& wifi() { return *mac.Find("Wi-Fi"); }
  std::string Out() const { return out.str(); }

  // The order of these members matters: the console points at the streams and the manager refers
  // to mac and console, so the manager comes last and is destroyed first.
  FakeMac mac;
  std::ostringstream out, err;
  Console console{out, err};
  ProxyManager manager{ProxyPlatform::kMacOS, mac, console};
};

// One original setting, and the line, without its line feed, that restoring it should print.
struct RoundTripCase {
  const char* name;
  bool on;
  std::string server, port;
  std::string restored_line;
};

class MacRoundTripTest : public MacProxyTest,
                         public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(MacRoundTripTest, AfterRestoreTheSettingEqualsTheOriginal) {
  const RoundTripCase& c = GetParam();
  wifi().socks_on = c.on;
  wifi().server = c.server;
  wifi().port = c.port;
  // Taken before the set, as the text both later comparisons are made against.
  const std::string original = mac.Effective("Wi-Fi");

  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), "on 127.0.0.1:5080");
  EXPECT_NE(Out().find("macOS系统代理已设置为: 127.0.0.1:5080\n"), std::string::npos);

  ASSERT_TRUE(manager.restore_system_proxy().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), original);
  EXPECT_NE(Out().find(c.restored_line + "\n"), std::string::npos) << Out();
  EXPECT_TRUE(manager.saved_state().has_value());  // restore keeps it

  // cleanup restores a second time from the state that restore kept, so the setting must come out
  // unchanged, and only then is the state dropped.
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), original);
  EXPECT_FALSE(manager.saved_state().has_value());
}

// "Off" goes back through the disable path and so prints a different line from the other two.
// "Ipv6Server" is saved as "fd00::2:1080" and comes back right only if it is split at the last
// colon.
INSTANTIATE_TEST_SUITE_P(
    Originals, MacRoundTripTest,
    ::testing::Values(RoundTripCase{"Off", false, "", "0", "macOS系统代理已禁用"},
                      RoundTripCase{"OtherServer", true, "10.0.0.2", "1080",
                                    "macOS系统代理已恢复到原始状态"},
                      RoundTripCase{"Ipv6Server", true, "fd00::2", "1080",
                                    "macOS系统代理已恢复到原始状态"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two separately printed fields are joined into one "host:port" text; the override stays empty
// on macOS.
TEST_F(MacProxyTest, SavedStateOfAnEnabledProxyHoldsServerAndPort) {
  wifi().socks_on = true;
  wifi().server = "10.0.0.2";
  wifi().port = "1080";
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  EXPECT_EQ(manager.saved_state(), (OriginalProxyState{true, "10.0.0.2:1080", std::nullopt}));
}

// The proxy is on but has no usable server, so there is nothing to write back. Leaving the setting
// alone would keep our own address in force.
TEST_F(MacProxyTest, EnabledButUnreadableServerIsSwitchedOffOnRestore) {
  wifi().socks_on = true;  // no server lines worth reading
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  EXPECT_EQ(manager.saved_state(), (OriginalProxyState{true, std::nullopt, std::nullopt}));
  ASSERT_TRUE(manager.restore_system_proxy().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), "off");
  EXPECT_NE(Out().find("macOS系统代理已禁用\n"), std::string::npos);
}

TEST_F(MacProxyTest, OurOwnSettingIsNeverSavedAsTheOriginal) {
  wifi().socks_on = true;
  wifi().server = "10.0.0.2";
  wifi().port = "1080";
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  // The core died, nothing was restored, the user connects again.
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), "on 10.0.0.2:1080");
}

// Here the manager is new and has nothing saved when it meets its own address, so it remembers
// "off" instead.
TEST_F(MacProxyTest, OurOwnSettingLeftFromAnEarlierRunRestoresToOff) {
  wifi().socks_on = true;
  wifi().server = "127.0.0.1";
  wifi().port = "5080";
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), "off");
}

// With nothing saved (the app never connected, or has put everything back
// already) the setting is the user's, unless it is our own left behind.
struct NothingSavedCase {
  const char* name;
  bool on;
  std::string server, port;
  std::string after;
  std::string out;
};

class MacNothingSavedTest : public MacProxyTest,
                            public ::testing::WithParamInterface<NothingSavedCase> {};

TEST_P(MacNothingSavedTest, CleanupTouchesOnlyOurOwnSetting) {
  const NothingSavedCase& c = GetParam();
  wifi().socks_on = c.on;
  wifi().server = c.server;
  wifi().port = c.port;
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), c.after);
  EXPECT_EQ(Out(), c.out);
  EXPECT_EQ(mac.Count("-setsocksfirewallproxystate"), c.out.empty() ? 0 : 1);
  EXPECT_EQ(mac.Count("-setsocksfirewallproxy"), 0);
  EXPECT_FALSE(manager.saved_state().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MacNothingSavedTest,
    ::testing::Values(NothingSavedCase{"UsersProxy", true, "10.0.0.2", "1080", "on 10.0.0.2:1080", ""},
                      NothingSavedCase{"UsersProxyOnOurPortElsewhere", true, "10.0.0.2", "5080",
                                       "on 10.0.0.2:5080", ""},
                      NothingSavedCase{"Off", false, "127.0.0.1", "5080", "off", ""},
                      NothingSavedCase{"OursLeftBehind", true, "127.0.0.1", "5080", "off",
                                       "macOS系统代理已禁用\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A service name with blanks and slashes must arrive as a single argument, with no quoting or
// splitting. The last recorded call is the switch to "on", which ends a successful set.
TEST_F(MacProxyTest, ToolsRunByAbsolutePathWithTheServiceAsOneArgument) {
  mac.services = {{"USB 10/100/1000 LAN", "en7"}};
  mac.default_interface = "en7";
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  for (const auto& call : mac.calls) {
    EXPECT_TRUE(call[0] == kNetworksetupPath || call[0] == kRoutePath) << call[0];
  }
  EXPECT_EQ(mac.calls.back(), (std::vector<std::string>{kNetworksetupPath,
                                                         "-setsocksfirewallproxystate",
                                                         "USB 10/100/1000 LAN", "on"}));
}

// The networksetup option that is made to fail, and the complete error text expected from it.
struct SetFailureCase {
  const char* option;
  const char* text;
};

class MacSetFailureTest : public MacProxyTest,
                          public ::testing::WithParamInterface<SetFailureCase> {};

// The original is saved before the first write, so it can be put back whichever step fails.
TEST_P(MacSetFailureTest, FailureEndsTheSetAndKeepsTheSavedState) {
  wifi().socks_on = true;
  wifi().server = "10.0.0.2";
  wifi().port = "1080";
  mac.failing[GetParam().option] = 4;
  auto r = manager.set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().text);
  // Restoring uses -setsocksfirewallproxy as well, so the simulated failure has to be lifted
  // first.
  mac.failing.clear();
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(mac.Effective("Wi-Fi"), "on 10.0.0.2:1080");
}

// The tool's error output is appended unchanged, which is why the expected texts end in a line
// feed.
INSTANTIATE_TEST_SUITE_P(
    Steps, MacSetFailureTest,
    ::testing::Values(
        SetFailureCase{"-setsocksfirewallproxy",
                       "设置macOS SOCKS代理失败: ** Error: The operation couldn't be completed.\n"},
        SetFailureCase{"-setsocksfirewallproxystate",
                       "启用macOS SOCKS代理失败: ** Error: The operation couldn't be completed.\n"}));

// An empty default_interface stands for a machine without a default route.
struct ServiceCase {
  const char* name;
  std::vector<MacService> services;
  std::optional<std::string> default_interface;
  std::string expected;  // the service, or the failure text
};

class MacServiceTest : public MacProxyTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(MacServiceTest, PrimaryNetworkService) {
  const ServiceCase& c = GetParam();
  mac.services = c.services;
  mac.default_interface = c.default_interface;
  auto r = manager.get_primary_network_service();
  EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
}

// Takes its argument by value, so a case can disable a service inline in the list below.
MacService Disabled(MacService s) {
  s.enabled = false;
  return s;
}

// In "NoRouteFirstKnownKind" Wi-Fi is disabled and Bluetooth PAN has no preferred name, so
// Ethernet wins from third place. In "RouteDeviceUnlisted" utun3 belongs to no listed service, so
// the lookup falls back to names and passes over iPhone USB.
INSTANTIATE_TEST_SUITE_P(
    Lookups, MacServiceTest,
    ::testing::Values(
        ServiceCase{"DefaultRouteDevice", {{"Wi-Fi", "en0"}, {"Ethernet", "en1"}}, "en1", "Ethernet"},
        // The device is matched as a substring: en10 is listed first.
        ServiceCase{"DeviceSubstring", {{"Dock", "en10"}, {"Ethernet", "en1"}}, "en1", "Dock"},
        ServiceCase{"NoRouteFirstKnownKind",
                    {Disabled({"Wi-Fi", "en0"}), {"Bluetooth PAN", "en5"}, {"Ethernet", "en1"}},
                    std::nullopt, "Ethernet"},
        ServiceCase{"NoRouteFirstEnabled", {{"Bluetooth PAN", "en5"}, {"iPhone USB", "en6"}},
                    std::nullopt, "Bluetooth PAN"},
        ServiceCase{"RouteDeviceUnlisted", {{"iPhone USB", "en6"}, {"Wi-Fi", "en0"}}, "utun3",
                    "Wi-Fi"},
        ServiceCase{"NothingEnabled", {Disabled({"Wi-Fi", "en0"})}, std::nullopt,
                    "未找到有效的网络服务"}),
    [](const auto& info) { return std::string(info.param.name); });

// A route tool that cannot be run ends the lookup at once. With the tool back but no default
// route, the lookup goes on to the service list, and it is that command's failure which is
// reported.
TEST_F(MacProxyTest, LookupFailureTexts) {
  mac.missing.insert(kRoutePath);
  auto r = manager.get_primary_network_service();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "获取默认路由失败: No such file or directory (os error 2)");

  mac.missing.clear();
  mac.default_interface.reset();
  mac.failing["-listallnetworkservices"] = 1;
  r = manager.get_primary_network_service();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "获取网络服务列表失败");
  // Without a service nothing is saved or set.
  EXPECT_EQ(manager.set_system_proxy("127.0.0.1", 5080).error(), "获取网络服务列表失败");
  EXPECT_FALSE(manager.saved_state().has_value());
}

// The answer must come before any tool is run.
TEST_F(MacProxyTest, StatusReportIsWindowsOnly) {
  auto r = manager.check_current_proxy_status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "非Windows系统");
  EXPECT_TRUE(mac.calls.empty());
}

// Builds its own objects because the fixture's manager is fixed to macOS. Setting is an error,
// while restore and cleanup succeed, so callers can run them on any platform; no command runs and
// nothing is printed.
TEST(UnsupportedProxyTest, SettingFailsAndThereIsNothingToPutBack) {
  FakeMac nothing;
  std::ostringstream out, err;
  Console console(out, err);
  ProxyManager manager(ProxyPlatform::kUnsupported, nothing, console);
  auto set = manager.set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), kProxyUnsupportedText);
  EXPECT_TRUE(manager.restore_system_proxy().ok());
  EXPECT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(*manager.check_current_proxy_status(), "非Windows系统");
  EXPECT_TRUE(nothing.calls.empty());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zarvik
