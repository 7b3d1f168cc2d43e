// Closing the real WebKitGTK window (under Xvfb, by scripts/test-desktop.sh)
// while connected: the close handler stops the core and puts the system
// proxy back before the window goes, and the event loop then ends normally.
// The window is closed as a user would, or by SIGTERM, which the host turns
// into the same close.
#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "host/gtk/gtk_host.hpp"
#include "lib/app_context.hpp"
#include "testing/fake_systems.hpp"
#include "testing/vpn_test_support.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace zarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A context with one small page, so the window has something to load.
AppContext SmallContext() {
  static const std::string page = "<!doctype html><title>close</title><p>closing test</p>";
  static std::vector<unsigned char> packed = [] {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(page.size()));
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          page.size(), reinterpret_cast<const uint8_t*>(page.data()), &size,
                          out.data());
    out.resize(size);
    return out;
  }();
  static const EmbeddedFile files[] = {{"/index.html", packed.data(), packed.size(), page.size()}};
  AppContext context;
  context.product_name = "Zarvik加速器";
  context.identifier = "com.zarvik.app";
  context.window = WindowConfig{"main", "Zarvik加速器", "/index.html", 400, 700,
                                400,    700,            400,           700, false};
  context.security.content_security_policy = "default-src 'self'";
  context.assets = AssetTable(files);
  return context;
}

enum class CloseBy { kUser, kSigterm };

void CloseWhileConnected(CloseBy how) {
  testing::FakeMac mac;
  mac.services = {{"Wi-Fi", "en0"}};
  mac.default_interface = "en0";
  std::ostringstream out, err, close_out;
  Console console(out, err);
  VpnManager vpn(console, testing::TestManagerOptions(ZARVIK_FAKE_CORE));
  ProxyManager proxy(ProxyPlatform::kMacOS, mac, console);
  const std::uint16_t port = testing::FreePort();
  TunnelService service(vpn, proxy, console, TunnelOptions{port, 20ms});

  VpnConnectParams params{"127.0.0.1", "443", "g", "tcp", "tok", "smart1"};
  ASSERT_TRUE(service.vpn_connect(params, nullptr).ok()) << err.str();
  ASSERT_EQ(mac.Effective("Wi-Fi"), fmt::format("on 127.0.0.1:{}", port));
  const std::string path = *vpn.config_file_path();

  GtkWebviewHost host;
  host.SetWindowEventHandler(CloseCleanupHandler(service, close_out));
  bool closing = false;
  host.SetPageLoadedHook([&](WebKitWebView*, GtkWindow* window) {
    if (closing) return;
    closing = true;
    if (how == CloseBy::kUser) {
      gtk_window_close(window);
    } else {
      ::kill(::getpid(), SIGTERM);
    }
  });
  AppContext context = SmallContext();
  auto ran = host.Run(context);  // returns once the window has closed
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_TRUE(closing) << "the page never loaded";

  EXPECT_EQ(close_out.str(),
            "Window close requested, cleaning up VPN...\n"
            "Executing VPN cleanup on window close...\n"
            "VPN is connected, disconnecting...\n"
            "VPN disconnected successfully\n"
            "Proxy settings cleaned up successfully\n"
            "Window close cleanup completed\n"
            "VPN cleanup completed successfully\n");
  EXPECT_NE(out.str().find("正在关闭torva进程...\ntorva进程已关闭\nVPN连接已断开\n"),
            std::string::npos)
      << out.str();
  EXPECT_FALSE(vpn.is_process_running());
  EXPECT_FALSE(fs::exists(path));
  fs::remove(path + ".seen");
  EXPECT_EQ(mac.Effective("Wi-Fi"), "off");
  // The app is going away: no new connection may start.
  EXPECT_EQ(service.vpn_connect(params, nullptr).error(), kShuttingDownText);
}

TEST(CloseWindowTest, UserClose) { CloseWhileConnected(CloseBy::kUser); }
TEST(CloseWindowTest, Sigterm) { CloseWhileConnected(CloseBy::kSigterm); }

}  // namespace
}  // namespace zarvik
