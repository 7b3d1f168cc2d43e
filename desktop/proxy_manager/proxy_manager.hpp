// ProxyManager: points the system SOCKS proxy at the local proxy core while a
// connection is up and puts the user's own setting back afterwards. It only
// drives the system's tools through a CommandRunner, so the macOS and the
// Windows steps both run (against fakes) wherever the tests run.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lib/async.hpp"
#include "lib/result.hpp"
#include "proxy_manager/command_runner.hpp"
#include "proxy_manager/console.hpp"

namespace zarvik {

enum class ProxyPlatform {
  kMacOS,        // networksetup / route
  kWindows,      // reg / rundll32 / powershell
  kUnsupported,  // no system proxy control (Linux and the rest)
};

// The platform this build controls.
ProxyPlatform BuildProxyPlatform();

// The setting as found before we changed it.
struct OriginalProxyState {
  bool proxy_enable = false;
  std::optional<std::string> proxy_server;    // macOS "host:port"; Windows ProxyServer
  std::optional<std::string> proxy_override;  // Windows ProxyOverride; none on macOS
  bool operator==(const OriginalProxyState&) const = default;
};

struct ProxyManagerOptions {
  // Pause after telling Windows that the settings changed.
  std::chrono::milliseconds notify_pause{100};
  // %SystemRoot%, where the Windows tools live.
  std::string windows_system_root = "C:\\Windows";
  // Our own server, as set_system_proxy sets it; each set replaces it.
  std::string own_host = "127.0.0.1";
  std::uint16_t own_port = 5080;
};

// The failure of set_system_proxy where nothing can be set.
inline constexpr const char* kProxyUnsupportedText = "当前系统不支持设置系统代理";
// The registry key of the per-user Internet settings.
inline constexpr const char* kInternetSettingsKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kWindowsBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// Absolute paths of the tools.
inline constexpr const char* kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr const char* kRoutePath = "/sbin/route";

class ProxyManager {
 public:
  ProxyManager(ProxyPlatform platform, CommandRunner& runner, Console& console,
               ProxyManagerOptions options = {});

  // Saves the current setting, then points the system proxy at host:port and
  // switches it on.
  Task<Result<void>> set_system_proxy_async(std::string host, std::uint16_t port);
  // Writes the saved setting back. With nothing saved it switches the proxy
  // off only when the system still points at our own server (left by a run
  // that could not put it back); any other setting is the user's and stays
  // exactly as it is. The saved state stays saved.
  Task<Result<void>> restore_system_proxy_async();
  // restore_system_proxy, then forget the saved state (Windows: and make
  // sure the proxy reads disabled, unless nothing was touched).
  Task<Result<void>> cleanup_async();

  // The same, run to their end on the calling thread. (The system's tools
  // are waited for in any case; the Windows pause after a change waits on
  // the calling coroutine's timer.)
  Result<void> set_system_proxy(const std::string& host, std::uint16_t port) {
    return RunSync(set_system_proxy_async(host, port));
  }
  Result<void> restore_system_proxy() { return RunSync(restore_system_proxy_async()); }
  Result<void> cleanup() { return RunSync(cleanup_async()); }
  // The Windows status report; "非Windows系统" everywhere else.
  Result<std::string> check_current_proxy_status();

  std::optional<OriginalProxyState> saved_state() const;

  // macOS steps.
  Result<std::string> get_primary_network_service();
  Result<OriginalProxyState> get_macos_proxy_state();
  Result<void> restore_macos_proxy(const OriginalProxyState& state);
  Result<void> disable_macos_proxy();

  // Windows steps.
  Result<std::string> query_windows_registry(const std::string& key, const std::string& name);
  Result<OriginalProxyState> get_windows_proxy_state();
  Task<Result<void>> set_windows_proxy(std::string host, std::uint16_t port);
  Task<Result<void>> restore_windows_proxy(OriginalProxyState state);
  Task<Result<void>> disable_windows_proxy();
  Task<Result<void>> verify_windows_proxy_cleared();
  Task<Result<void>> notify_windows_proxy_change();

  // The ProxyServer text for a SOCKS proxy at host:port.
  static std::string WindowsProxyServerText(const std::string& host, std::uint16_t port);

 private:
  // Reads the current setting and saves it, unless it is our own setting.
  Result<void> save_original_state(const std::string& host, std::uint16_t port);
  // restore_system_proxy's work: whether it wrote anything.
  Task<Result<bool>> RestoreOrLeave();
  // The setting in effect points at our own server.
  Result<bool> CurrentSettingIsOurs();
  Result<std::string> ServiceForDevice(const std::string& device);

  std::string RegPath() const;
  std::vector<std::string> RegAdd(const std::string& name, const std::string& type,
                                  const std::string& data) const;
  std::vector<std::string> RegDelete(const std::string& name) const;

  ProxyPlatform platform_;
  CommandRunner& runner_;
  Console& console_;
  ProxyManagerOptions options_;
  mutable std::mutex mu_;  // guards saved_ only; never held across a command
  std::optional<OriginalProxyState> saved_;
  std::string own_host_;  // guarded by mu_
  std::uint16_t own_port_;
};

// The process-wide instance: this build's platform, the real tools, the
// standard streams. Created at first use.
ProxyManager& PROXY_MANAGER();

}  // namespace zarvik
