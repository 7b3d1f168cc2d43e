#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sstream>

#include "proxy_manager/proxy_manager.hpp"
#include "testing/fake_systems.hpp"

namespace zarvik {
namespace {

using testing::FakeWindows;
using namespace std::chrono_literals;

class WindowsProxyTest : public ::testing::Test {
 protected:
  std::string Out() const { return out.str(); }

  FakeWindows win;
  std::ostringstream out, err;
  Console console{out, err};
  // The zero pause spares each notification its default 100 ms wait.
  ProxyManager manager{ProxyPlatform::kWindows, win, console,
                       ProxyManagerOptions{0ms, "C:\\Windows"}};
};

// The registry values present before the set, by name, each with its type and data.
struct WinCase {
  const char* name;
  std::map<std::string, FakeWindows::Value> values;
};

class WindowsRoundTripTest : public WindowsProxyTest,
                             public ::testing::WithParamInterface<WinCase> {};

// After the restore the registry must hold the same values as before, with none added.
TEST_P(WindowsRoundTripTest, AfterRestoreTheSettingEqualsTheOriginal) {
  win.values = GetParam().values;
  const auto original = win.values;

  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  EXPECT_EQ(win.Shown("ProxyEnable"), "0x1");
  EXPECT_EQ(win.Shown("ProxyServer"), "socks=127.0.0.1:5080");
  EXPECT_EQ(win.Shown("ProxyOverride"), kWindowsBypassList);
  EXPECT_NE(Out().find("Windows系统代理已设置为: socks=127.0.0.1:5080\n"), std::string::npos);

  ASSERT_TRUE(manager.restore_system_proxy().ok());
  // Catches leftovers the loop below cannot see: a ProxyServer or ProxyOverride that the set
  // created has to be deleted again, not just emptied.
  EXPECT_EQ(win.values.size(), original.size());
  // DWORD data is shown in hexadecimal, so a stored "1" is expected as "0x1"; strings are expected
  // as they are.
  for (const auto& [name, v] : original) EXPECT_EQ(win.Shown(name), v.type == "REG_DWORD" ? "0x" + v.data : v.data) << name;
  EXPECT_NE(Out().find("Windows系统代理已恢复到原始状态\n"), std::string::npos);
}

// "DisabledNothingElse" exercises both deletes. "DisabledWithServer" checks that a server is put
// back even though the proxy was off.
INSTANTIATE_TEST_SUITE_P(
    Originals, WindowsRoundTripTest,
    ::testing::Values(
        WinCase{"DisabledNothingElse", {{"ProxyEnable", {"REG_DWORD", "0"}}}},
        WinCase{"EnabledHttpProxy",
                {{"ProxyEnable", {"REG_DWORD", "1"}},
                 {"ProxyServer", {"REG_SZ", "http=proxy.corp:8080;https=proxy.corp:8080"}},
                 {"ProxyOverride", {"REG_SZ", "*.corp;<local>"}}}},
        WinCase{"DisabledWithServer",
                {{"ProxyEnable", {"REG_DWORD", "0"}}, {"ProxyServer", {"REG_SZ", "10.0.0.1:3128"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The restore switches the original proxy on again, then the verification reads 0x1 and writes 0.
// Only the switch is forced: the server text stays as the user had it.
TEST_F(WindowsProxyTest, CleanupForcesAnEnabledOriginalOff) {
  win.Set("ProxyEnable", "REG_DWORD", "1");
  win.Set("ProxyServer", "REG_SZ", "proxy.corp:8080");
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  // Drops the line printed by the set, so the exact comparison below covers cleanup alone.
  out.str("");
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(win.Shown("ProxyEnable"), "0x0");
  EXPECT_EQ(win.Shown("ProxyServer"), "proxy.corp:8080");
  EXPECT_FALSE(win.Shown("ProxyOverride").has_value());
  EXPECT_EQ(Out(),
            "Windows系统代理已恢复到原始状态\n"
            "验证Windows代理是否已清理...\n"
            "警告: 代理仍然启用，尝试强制禁用...\n"
            "已强制禁用代理\n");
  EXPECT_FALSE(manager.saved_state().has_value());
}

// With nothing saved the values are deleted and the switch is written as 0, so the verification
// finds it off and has nothing to force.
TEST_F(WindowsProxyTest, CleanupWithNothingSavedDisablesAndClears) {
  win.Set("ProxyEnable", "REG_DWORD", "1");
  win.Set("ProxyServer", "REG_SZ", "socks=127.0.0.1:5080");
  win.Set("ProxyOverride", "REG_SZ", kWindowsBypassList);
  ASSERT_TRUE(manager.cleanup().ok());
  EXPECT_EQ(win.Shown("ProxyEnable"), "0x0");
  EXPECT_FALSE(win.Shown("ProxyServer").has_value());
  EXPECT_FALSE(win.Shown("ProxyOverride").has_value());
  EXPECT_EQ(Out(), "Windows系统代理已禁用并清空配置\n验证Windows代理是否已清理...\n代理已正确禁用\n");
}

TEST_F(WindowsProxyTest, CleanupWithNothingSavedLeavesTheUsersProxyAlone) {
  win.Set("ProxyEnable", "REG_DWORD", "1");
  win.Set("ProxyServer", "REG_SZ", "proxy.corp:8080");
  win.Set("ProxyOverride", "REG_SZ", "*.corp;<local>");
  ASSERT_TRUE(manager.cleanup().ok());
  ASSERT_TRUE(manager.restore_system_proxy().ok());
  EXPECT_EQ(win.Shown("ProxyEnable"), "0x1");
  EXPECT_EQ(win.Shown("ProxyServer"), "proxy.corp:8080");
  EXPECT_EQ(win.Shown("ProxyOverride"), "*.corp;<local>");
  EXPECT_EQ(win.Count("reg.exe", "add"), 0);
  EXPECT_EQ(win.Count("reg.exe", "delete"), 0);
  EXPECT_EQ(win.Count("rundll32.exe"), 0);
  EXPECT_EQ(Out(), "");
}

// The pause after telling Windows about a change waits on a timer: the one
// thread running the operation serves other work meanwhile.
TEST(WindowsProxyPause, WaitsOnATimerNotOnTheThread) {
  FakeWindows win;
  win.Set("ProxyEnable", "REG_DWORD", "0");
  std::ostringstream out, err;
  Console console(out, err);
  ProxyManager manager(ProxyPlatform::kWindows, win, console, ProxyManagerOptions{300ms, "C:\\Windows"});
  boost::asio::io_context io;
  std::optional<Result<void>> set;
  boost::asio::co_spawn(io, manager.set_system_proxy_async("127.0.0.1", 5080),
                        [&](std::exception_ptr, Result<void> r) { set.emplace(std::move(r)); });
  bool other_work_done_during_pause = false;
  boost::asio::steady_timer probe(io, 100ms);
  probe.async_wait([&](boost::system::error_code) { other_work_done_during_pause = !set.has_value(); });
  io.run();
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->ok());
  EXPECT_TRUE(other_work_done_during_pause);
}

// The registry starts empty, so reading ProxyEnable fails while the original is being saved. The
// set must stop there, with no add issued.
TEST_F(WindowsProxyTest, MissingProxyEnableFailsTheSetBeforeAnyWrite) {
  auto r = manager.set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "注册表查询失败");
  EXPECT_EQ(win.Count("reg.exe", "add"), 0);
  EXPECT_FALSE(manager.saved_state().has_value());
}

TEST_F(WindowsProxyTest, OurOwnSettingIsNeverSavedAsTheOriginal) {
  win.Set("ProxyEnable", "REG_DWORD", "0");
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  ASSERT_TRUE(manager.restore_system_proxy().ok());
  EXPECT_EQ(win.Shown("ProxyEnable"), "0x0");
  EXPECT_FALSE(win.Shown("ProxyServer").has_value());
}

// A case uses one of two faults: a value whose write fails, or a reg.exe that cannot be run.
struct FailCase {
  const char* name;
  std::string failing_value;  // reg add of this value exits 1
  bool reg_missing;
  std::string text;
};

class WindowsSetFailureTest : public WindowsProxyTest,
                              public ::testing::WithParamInterface<FailCase> {};

TEST_P(WindowsSetFailureTest, Texts) {
  const FailCase& c = GetParam();
  // Needed so that the read succeeds and the failure comes from the step under test.
  win.Set("ProxyEnable", "REG_DWORD", "0");
  if (!c.failing_value.empty()) win.failing_writes.insert(c.failing_value);
  if (c.reg_missing) win.missing.insert("C:\\Windows\\System32\\reg.exe");
  auto r = manager.set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.text);
}

// "RegMissing" expects the text of a query, not of a write, since reading the original is the
// first use of reg.exe.
INSTANTIATE_TEST_SUITE_P(
    Steps, WindowsSetFailureTest,
    ::testing::Values(
        FailCase{"RegMissing", "", true, "查询注册表失败: No such file or directory (os error 2)"},
        FailCase{"ServerWrite", "ProxyServer", false, "设置Windows代理服务器失败"},
        FailCase{"EnableWrite", "ProxyEnable", false, "启用Windows代理失败"}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks inside the data come back as single ones, so the text returned can differ from the text
// stored. A value with empty data has no third word and is reported as not found.
TEST_F(WindowsProxyTest, QueryCollapsesInnerBlanksAndNeedsThreeWords) {
  win.Set("ProxyOverride", "REG_SZ", "a.corp   b.corp  <local>");
  EXPECT_EQ(*manager.query_windows_registry(kInternetSettingsKey, "ProxyOverride"),
            "a.corp b.corp <local>");
  win.Set("ProxyServer", "REG_SZ", "");  // "ProxyServer    REG_SZ" has two words
  EXPECT_EQ(manager.query_windows_registry(kInternetSettingsKey, "ProxyServer").error(),
            "未找到注册表值");
}

// A missing server does not fail the report; the reason goes to the console and the report shows
// the placeholder.
TEST_F(WindowsProxyTest, StatusReportWithoutServer) {
  win.Set("ProxyEnable", "REG_DWORD", "1");
  auto r = manager.check_current_proxy_status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "代理启用: true\n代理服务器: 未设置");
  EXPECT_EQ(Out(),
            "=== 检查Windows代理状态 ===\n"
            "ProxyEnable: 0x1\n"
            "无法读取ProxyServer: 注册表查询失败\n"
            "========================\n");
}

TEST_F(WindowsProxyTest, ToolsRunFromSystem32WithoutProfiles) {
  win.Set("ProxyEnable", "REG_DWORD", "0");
  ASSERT_TRUE(manager.set_system_proxy("127.0.0.1", 5080).ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& call : win.calls) EXPECT_EQ(call[0].rfind("C:\\Windows\\System32\\", 0), 0u) << call[0];
  // One set sends one notification, which consists of two rundll32 calls and one powershell call.
  ASSERT_EQ(win.Count("powershell.exe"), 1);
  ASSERT_EQ(win.Count("rundll32.exe"), 2);
  for (const auto& call : win.calls) {
    if (call[0].ends_with("powershell.exe")) {
      // The three arguments right after the program path; the script text that follows them is not
      // compared.
      EXPECT_EQ(std::vector<std::string>(call.begin() + 1, call.begin() + 4),
                (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    }
  }
}

}  // namespace
}  // namespace zarvik
