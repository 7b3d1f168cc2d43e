// The tunnel commands (vpn_connect, vpn_disconnect, vpn_status,
// check_proxy_status, cleanup_on_exit) and the cleanups when the app goes
// away (window close; the host turns SIGINT/SIGTERM into one), as sequences over one VpnManager and
// one ProxyManager.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/async.hpp"
#include "lib/command.hpp"
#include "lib/json_record.hpp"
#include "lib/result.hpp"
#include "lib/window_event.hpp"
#include "proxy_manager/proxy_manager.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace zarvik {

// The argument `params` of vpn_connect.
struct VpnConnectParams {
  std::string domain;
  std::string port;  // decimal text
  std::string group_name;
  std::string agent_protocol;
  std::string user_token;
  std::string smart_mode;  // "smart1" or "smart2"
};

Result<void> ReadRecord(const json_record::Json& value, VpnConnectParams& out);

template <>
struct Decoder<VpnConnectParams> {
  static Result<VpnConnectParams> Decode(const nlohmann::json& value);
};

// The VpnConfig for params, or the failure text: an unknown proxy mode, or a
// server address the core could not use.
Result<VpnConfig> MakeVpnConfig(const VpnConnectParams& params, std::uint16_t socks_port);

struct TunnelOptions {
  std::uint16_t socks_port = kLocalSocksPort;
  // How often the watcher looks at a connected core.
  std::chrono::milliseconds watch_interval{200};
};

// Refused once the app is shutting down.
inline constexpr const char* kShuttingDownText = "应用正在退出，无法建立连接";

class TunnelService {
 public:
  TunnelService(VpnManager& vpn, ProxyManager& proxy, Console& console, TunnelOptions options = {});
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // The operations that wait for the core. They take the tunnel lock, whose
  // waiters hold no thread, and pause on the calling coroutine's timer.
  Task<Result<std::string>> vpn_connect_async(VpnConnectParams params, const AppHandle* app);
  Task<Result<std::string>> vpn_disconnect_async();
  Task<std::string> cleanup_on_exit_async();
  // The window-close sequence; the English progress lines go to `out`.
  Task<void> cleanup_vpn_on_close_async(std::ostream& out);

  // The same, run to their end on the calling thread.
  Result<std::string> vpn_connect(const VpnConnectParams& params, const AppHandle* app) {
    return RunSync(vpn_connect_async(params, app));
  }
  Result<std::string> vpn_disconnect() { return RunSync(vpn_disconnect_async()); }
  std::string cleanup_on_exit() { return RunSync(cleanup_on_exit_async()); }
  void cleanup_vpn_on_close(std::ostream& out) { RunSync(cleanup_vpn_on_close_async(out)); }

  std::string vpn_status();
  Result<std::string> check_proxy_status();
  // From now on vpn_connect is refused; a connect under way finishes first,
  // then the caller's cleanup runs.
  void BeginShutdown();

 private:
  // Watches the connected core; when it ends on its own, the system proxy is
  // put back and the file with the token deleted at once.
  void StartWatcher(const std::string& id);
  void StopWatcher();  // with mu_ held
  void Watch(std::string id);

  VpnManager& vpn_;
  ProxyManager& proxy_;
  Console& console_;
  TunnelOptions options_;

  // One tunnel operation at a time: a connect racing a disconnect or the
  // exit cleanup would have each sweep the other's core.
  AsyncMutex mu_;
  // Set once the app is going away; vpn_connect reads it under mu_.
  std::atomic<bool> shutting_down_{false};

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::thread watcher_;
};

// The process-wide service over VPN_MANAGER and PROXY_MANAGER.
TunnelService& TUNNEL_SERVICE();

// A tunnel command as the dispatcher calls it (all run as tasks): the ones
// that wait for the core are coroutines (`async_fn`), the status reads are
// plain (`fn`).
struct TunnelCommand {
  std::string name;
  CommandFn fn;
  AsyncCommandFn async_fn;
};
// The five on TUNNEL_SERVICE().
std::vector<TunnelCommand> TunnelCommands();
// The same on `service`, which must outlive the commands.
std::vector<TunnelCommand> TunnelCommands(TunnelService& service);

// The close-request handling of the main window: prints
// "Window close requested, cleaning up VPN...", runs the cleanup to its end
// and prints "VPN cleanup completed successfully". Blocks the caller (the
// event-loop thread) and needs nothing from the event loop meanwhile.
void RunCloseCleanup(TunnelService& service, std::ostream& out);
void RunCloseCleanup(std::ostream& out);  // on TUNNEL_SERVICE()

// A window-event handler that runs RunCloseCleanup on a close request and
// ignores every other event.
WindowEventHandler CloseCleanupHandler(TunnelService& service, std::ostream& out);
// The same on TUNNEL_SERVICE() and standard output: the app's handler.
WindowEventHandler TunnelWindowEventHandler();

}  // namespace zarvik
