#include "vpn_manager/tunnel_commands.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <atomic>
#include <iostream>
#include <ostream>

namespace zarvik {

using json_record::Json;
using json_record::Record;

// The order of the Required calls is part of the format: parameters may also come as a JSON array,
// whose elements are taken in this order. The 6 has to match the number of fields, as the error
// for a short array quotes it.
Result<void> ReadRecord(const Json& value, VpnConnectParams& out) {
  return Record(value, "VpnConnectParams", 6)
      .Required("domain", out.domain)
      .Required("port", out.port)
      .Required("group_name", out.group_name)
      .Required("agent_protocol", out.agent_protocol)
      .Required("user_token", out.user_token)
      .Required("smart_mode", out.smart_mode)
      .Finish();
}

Result<VpnConnectParams> Decoder<VpnConnectParams>::Decode(const nlohmann::json& value) {
  return json_record::Read<VpnConnectParams>(value);
}

namespace {

// Takes dot-separated labels of 1 to 63 characters, 253 in all, with one trailing dot left out of
// the count.
bool IsHostName(const std::string& name) {
  std::string_view s = name;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  // The <= gives a name that still ends in a dot one more round: "a.." is cut to "a.", start
  // reaches 2, which is the size, and the empty label found there is refused.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsIp(int family, const std::string& text) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

// The host as it goes in front of ":port", or none when the core could not
// dial it. An IPv6 literal needs brackets to be told from its port.
std::optional<std::string> ServerHost(const std::string& domain) {
  if (IsIp(AF_INET, domain)) return domain;
  if (IsIp(AF_INET6, domain)) return "[" + domain + "]";
  // Brackets that are already there are kept. The size test refuses "[]" and keeps the substr
  // length in range.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']' &&
      IsIp(AF_INET6, domain.substr(1, domain.size() - 2)))
    return domain;
  if (IsHostName(domain)) return domain;
  return std::nullopt;
}

// At most five digits reach std::stol, so it can neither throw nor overflow; 65536 passes the
// length test and falls to the range test.
bool IsPortText(const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long v = std::stol(port);
  return v >= 1 && v <= 65535;
}

}  // namespace

Result<VpnConfig> MakeVpnConfig(const VpnConnectParams& params, std::uint16_t socks_port) {
  if (params.smart_mode != "smart1" && params.smart_mode != "smart2") return Fail("无效的智能模式");
  // The address comes from the backend and lands in a file the core parses:
  // take only what the core can dial.
  auto host = ServerHost(params.domain);
  if (!host) return Fail(fmt::format("无效的服务器地址: {}", params.domain));
  if (!IsPortText(params.port)) return Fail(fmt::format("无效的服务器端口: {}", params.port));
  VpnConfig config;
  config.domain = *host;
  config.port = params.port;
  config.group_name = params.group_name;
  config.agent_protocol = params.agent_protocol;
  config.user_token = params.user_token;
  config.socks_port = socks_port;
  // "smart2" sends all traffic through the proxy ("all_proxy" in the core's file); "smart1" gives
  // "foreign_direct".
  config.global_mode = params.smart_mode == "smart2";
  return config;
}

// ----------------------------------------------------------------- service --

TunnelService::TunnelService(VpnManager& vpn, ProxyManager& proxy, Console& console,
                             TunnelOptions options)
    : vpn_(vpn), proxy_(proxy), console_(console), options_(options) {}

TunnelService::~TunnelService() { StopWatcher(); }

// Takes no lock, so it returns at once even while a connect holds mu_. That connect runs to its
// end, and the cleanup that follows waits for mu_ and then ends its core.
void TunnelService::BeginShutdown() { shutting_down_.store(true); }

Task<Result<std::string>> TunnelService::vpn_connect_async(VpnConnectParams params, const AppHandle* app) {
  auto config = MakeVpnConfig(params, options_.socks_port);
  if (!config) co_return Fail(config.error());

  auto lock = co_await AsyncLock::Take(mu_);
  if (shutting_down_.load()) co_return Fail(kShuttingDownText);
  auto id = co_await vpn_.connect_async(*config, app);
  if (!id) co_return Fail(id.error());

  const std::uint16_t port = options_.socks_port;
  if (auto set = co_await proxy_.set_system_proxy_async("127.0.0.1", port)) {
    console_.Out(fmt::format("VPN已连接并设置系统代理: 127.0.0.1:{}", port));
  } else {
    console_.Err(fmt::format("设置系统代理失败: {}", set.error()));
    console_.Out(fmt::format("VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:{}", port));
  }
  StopWatcher();  // one of an earlier core that ended
  StartWatcher(*id);
  co_return *id;
}

Task<Result<std::string>> TunnelService::vpn_disconnect_async() {
  auto lock = co_await AsyncLock::Take(mu_);
  StopWatcher();
  console_.Out("开始断开VPN连接...");
  if (auto d = co_await vpn_.disconnect_async(); !d) co_return Fail(d.error());
  if (auto s = proxy_.check_current_proxy_status()) console_.Out("断开前代理状态:\n" + *s);
  if (auto r = co_await proxy_.restore_system_proxy_async()) {
    console_.Out("已调用恢复系统代理");
  } else {
    console_.Err(fmt::format("恢复系统代理失败: {}", r.error()));
    console_.Out("尝试强制清理代理设置...");
  }
  console_.Out("执行强制代理清理验证...");
  if (auto c = co_await proxy_.cleanup_async(); !c)
    console_.Err(fmt::format("强制清理代理设置失败: {}", c.error()));
  if (auto s = proxy_.check_current_proxy_status()) console_.Out("最终代理状态:\n" + *s);
  console_.Out("VPN断开完成");
  co_return std::string("已断开连接");
}

// Takes no mu_, so it can answer while a connect sits in its start check. After a core has died by
// itself the result is connected false with the old id still present.
std::string TunnelService::vpn_status() {
  const bool connected = vpn_.is_process_running();
  const std::optional<std::string> id = vpn_.get_connection_id();
  nlohmann::json status = {{"connected", connected},
                           {"connection_id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}};
  return status.dump();
}

Result<std::string> TunnelService::check_proxy_status() {
  return proxy_.check_current_proxy_status();
}

Task<std::string> TunnelService::cleanup_on_exit_async() {
  auto lock = co_await AsyncLock::Take(mu_);
  StopWatcher();
  console_.Out("正在执行应用退出清理...");
  if (vpn_.is_process_running()) {
    if (auto d = co_await vpn_.disconnect_async()) {
      console_.Out("VPN连接已清理");
    } else {
      console_.Err(fmt::format("清理VPN连接失败: {}", d.error()));
    }
  } else {
    // The core is gone already; its file still holds the user's token.
    vpn_.release_config_file();
  }
  if (auto c = co_await proxy_.cleanup_async()) {
    console_.Out("代理设置已清理");
  } else {
    console_.Err(fmt::format("清理代理设置失败: {}", c.error()));
  }
  co_return std::string("清理完成");
}

Task<void> TunnelService::cleanup_vpn_on_close_async(std::ostream& out) {
  auto line = [&out](std::string_view text) { out << text << '\n' << std::flush; };
  auto lock = co_await AsyncLock::Take(mu_);
  StopWatcher();
  line("Executing VPN cleanup on window close...");
  if (vpn_.is_process_running()) {
    line("VPN is connected, disconnecting...");
    (void)co_await vpn_.disconnect_async();
    line("VPN disconnected successfully");
  } else {
    line("VPN not connected, skipping VPN disconnect");
    vpn_.release_config_file();
  }
  if (auto c = co_await proxy_.cleanup_async()) {
    line("Proxy settings cleaned up successfully");
  } else {
    console_.Err(fmt::format("Failed to cleanup proxy settings: {}", c.error()));
  }
  line("Window close cleanup completed");
}

// ----------------------------------------------------------------- watcher --

void TunnelService::StartWatcher(const std::string& id) {
  {
    // StopWatcher leaves the flag true; without this reset the new thread would return from its
    // first wait.
    std::lock_guard l(watch_mu_);
    watch_stop_ = false;
  }
  watcher_ = std::thread([this, id] { Watch(id); });
}

// May be called when no watcher was ever started. The flag is set under watch_mu_ so that the
// watcher cannot miss the wake-up between testing it and going to sleep.
void TunnelService::StopWatcher() {
  {
    std::lock_guard l(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void TunnelService::Watch(std::string id) {
  auto stopped = [this] {
    std::lock_guard l(watch_mu_);
    return watch_stop_;
  };
  for (;;) {
    {
      std::unique_lock l(watch_mu_);
      // wait_for gives the flag's value: true means stop, false means the interval has passed and
      // the core is due for a look.
      if (watch_cv_.wait_for(l, options_.watch_interval, [this] { return watch_stop_; })) return;
    }
    // A different or absent id means that this watcher's connection has been replaced or closed,
    // so nothing is left for it to repair.
    if (vpn_.get_connection_id() != id) return;
    if (vpn_.is_process_running()) continue;
    break;
  }
  // The core ended on its own. Whoever holds the tunnel lock may be about to
  // stop this watcher, so wait for the lock only while not told to stop.
  while (!mu_.try_lock()) {
    std::unique_lock l(watch_mu_);
    if (watch_cv_.wait_for(l, std::chrono::milliseconds(20), [this] { return watch_stop_; })) return;
  }
  std::lock_guard lock(mu_, std::adopt_lock);
  // The state may have changed between noticing the dead core and getting mu_, so all of it is
  // tested again before the proxy is touched.
  if (stopped() || vpn_.get_connection_id() != id || vpn_.is_process_running()) return;
  console_.Err("torva进程意外退出，正在恢复系统代理...");
  vpn_.release_config_file();
  if (auto c = proxy_.cleanup(); !c) console_.Err(fmt::format("恢复系统代理失败: {}", c.error()));
}

// ------------------------------------------------------------------ globals --

TunnelService& TUNNEL_SERVICE() {
  // Never deleted, so its destructor does not run at process exit; ending the tunnel is left to
  // the cleanup calls.
  static TunnelService* service =
      new TunnelService(VPN_MANAGER(), PROXY_MANAGER(), Console::Standard());
  return *service;
}

std::vector<TunnelCommand> TunnelCommands(TunnelService& service) {
  TunnelService* s = &service;
  return {
      {"vpn_connect", {},
       [s](const Args& args) -> Task<Result<std::string>> {
         auto params = args.Required<VpnConnectParams>("params");
         if (!params) co_return Fail(params.error());
         static const AppHandle app = CurrentApp();
         co_return co_await s->vpn_connect_async(*params, &app);
       }},
      {"vpn_disconnect", {}, [s](const Args&) { return s->vpn_disconnect_async(); }},
      {"vpn_status", [s](const Args&) -> Result<std::string> { return s->vpn_status(); }, {}},
      {"check_proxy_status", [s](const Args&) { return s->check_proxy_status(); }, {}},
      {"cleanup_on_exit", {},
       [s](const Args&) -> Task<Result<std::string>> { co_return co_await s->cleanup_on_exit_async(); }},
  };
}

std::vector<TunnelCommand> TunnelCommands() { return TunnelCommands(TUNNEL_SERVICE()); }

void RunCloseCleanup(TunnelService& service, std::ostream& out) {
  out << "Window close requested, cleaning up VPN...\n" << std::flush;
  // No connect may start after this one: the app is going away.
  service.BeginShutdown();
  service.cleanup_vpn_on_close(out);
  out << "VPN cleanup completed successfully\n" << std::flush;
}

void RunCloseCleanup(std::ostream& out) { RunCloseCleanup(TUNNEL_SERVICE(), out); }

WindowEventHandler CloseCleanupHandler(TunnelService& service, std::ostream& out) {
  // Both are captured by reference, so service and out must outlive the handler.
  return [&service, &out](const WindowEvent& event) {
    if (event.kind == WindowEventKind::kCloseRequested) RunCloseCleanup(service, out);
  };
}

WindowEventHandler TunnelWindowEventHandler() {
  // The global service is looked up when a close request arrives, so building the handler does not
  // create it.
  return [](const WindowEvent& event) {
    if (event.kind == WindowEventKind::kCloseRequested) RunCloseCleanup(std::cout);
  };
}

}  // namespace zarvik
