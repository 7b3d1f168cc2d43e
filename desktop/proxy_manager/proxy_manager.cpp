#include "proxy_manager/proxy_manager.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace zarvik {
namespace {

// The result is a view into s, so the text behind s has to outlive it. All-blank and empty input
// give an empty view. For "  ab " b is 2 and e is 3, so two characters are kept.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// substr clamps the length, so an s shorter than p compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lines end at a line feed; a carriage return before it is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline has already taken the line feed, so "a\r\n\r\nb" becomes "a", "" and "b". Blank
    // lines are kept, which lets a caller count lines from the top; a final line feed adds no
    // extra entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The search starts over from the front after every erase, so a match formed by joining the two
// sides goes as well. The text to remove must not be empty: an empty one is found at position 0
// forever and the loop would not end.
std::string RemoveAll(std::string s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what))
    s.erase(pos, what.size());
  return s;
}

// Splits on runs of white space, so indentation and column padding vanish and no word is ever
// empty.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// "host:port" split at the last colon, so an IPv6 host stays whole. None
// when either half is unusable.
std::optional<std::pair<std::string, std::string>> SplitServer(const std::string& server) {
  // "fd00::2:1080" gives host "fd00::2" and port "1080". A colon at position 0 would mean an empty
  // host and is refused.
  auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = server.substr(0, colon);
  std::string port = server.substr(colon + 1);
  // Digits only, so strtol below cannot meet a sign, a blank or trailing text, and at most five of
  // them, so the value cannot overflow. "99999" passes here and is refused by the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  long value = std::strtol(port.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return std::nullopt;
  // The port goes back as text because it is handed on as a command argument.
  return std::make_pair(host, port);
}

// reg prints a DWORD in hexadecimal, so an enabled proxy reads "0x1". Other text, "0x0" and a
// plain "1" included, counts as disabled.
bool IsEnabledText(const std::string& value) { return Trim(value) == "0x1"; }

}  // namespace

// The choice is made by the preprocessor and is fixed for a build. ProxyManager takes the platform
// as an argument instead of calling this, so either set of steps can be run on any machine.
ProxyPlatform BuildProxyPlatform() {
#if defined(__APPLE__)
  return ProxyPlatform::kMacOS;
#elif defined(_WIN32)
  return ProxyPlatform::kWindows;
#else
  return ProxyPlatform::kUnsupported;
#endif
}

ProxyManager::ProxyManager(ProxyPlatform platform, CommandRunner& runner, Console& console,
                           ProxyManagerOptions options)
    : platform_(platform),
      runner_(runner),
      console_(console),
      options_(std::move(options)),
      own_host_(options_.own_host),
      own_port_(options_.own_port) {}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// changes saved_. It takes mu_ itself, and mu_ is not recursive: do not call it with the lock
// held.
std::optional<OriginalProxyState> ProxyManager::saved_state() const {
  std::lock_guard lock(mu_);
  return saved_;
}

// ---------------------------------------------------------------- shared --

Task<Result<void>> ProxyManager::set_system_proxy_async(std::string host, std::uint16_t port) {
  if (platform_ == ProxyPlatform::kUnsupported) co_return Fail(kProxyUnsupportedText);
  {
    std::lock_guard lock(mu_);
    own_host_ = host;
    own_port_ = port;
  }
  if (auto saved = save_original_state(host, port); !saved) co_return saved;
  if (platform_ == ProxyPlatform::kWindows) co_return co_await set_windows_proxy(host, port);

  auto service = get_primary_network_service();
  if (!service) co_return Fail(service.error());
  auto set = runner_.Run({kNetworksetupPath, "-setsocksfirewallproxy", *service, host,
                          std::to_string(port)});
  if (!set) co_return Fail(fmt::format("设置macOS SOCKS代理失败: {}", set.error()));
  if (set->status != 0) co_return Fail(fmt::format("设置macOS SOCKS代理失败: {}", set->err));
  auto on = runner_.Run({kNetworksetupPath, "-setsocksfirewallproxystate", *service, "on"});
  if (!on) co_return Fail(fmt::format("启用macOS SOCKS代理失败: {}", on.error()));
  if (on->status != 0) co_return Fail(fmt::format("启用macOS SOCKS代理失败: {}", on->err));
  console_.Out(fmt::format("macOS系统代理已设置为: {}:{}", host, port));
  co_return Result<void>{};
}

Result<void> ProxyManager::save_original_state(const std::string& host, std::uint16_t port) {
  auto current = platform_ == ProxyPlatform::kWindows ? get_windows_proxy_state()
                                                      : get_macos_proxy_state();
  if (!current) return Fail(current.error());
  // Finding our own setting means an earlier connection did not get to put
  // things back (the core died, or the app was killed). Saving it would make
  // a later restore point the system at a dead port: keep what was saved
  // before, or remember "off" when nothing was.
  const std::string own = platform_ == ProxyPlatform::kWindows
                              ? WindowsProxyServerText(host, port)
                              : fmt::format("{}:{}", host, port);
  // The setting counts as ours only when it is switched on and its text matches exactly, port
  // included. A switched-off setting with our address is saved as it was found.
  const bool is_own = current->proxy_enable && current->proxy_server == own;
  std::lock_guard lock(mu_);
  // Three outcomes: a foreign setting replaces whatever was saved before; our own setting with
  // something saved leaves that alone; our own with nothing saved stores a default state, which
  // means off and no server.
  if (!is_own) {
    saved_ = std::move(*current);
  } else if (!saved_) {
    saved_ = OriginalProxyState{};
  }
  return {};
}

Task<Result<void>> ProxyManager::restore_system_proxy_async() {
  if (auto r = co_await RestoreOrLeave(); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

Result<bool> ProxyManager::CurrentSettingIsOurs() {
  std::string own;
  {
    std::lock_guard lock(mu_);
    own = platform_ == ProxyPlatform::kWindows ? WindowsProxyServerText(own_host_, own_port_)
                                               : fmt::format("{}:{}", own_host_, own_port_);
  }
  if (platform_ == ProxyPlatform::kWindows) {
    // Without a readable ProxyEnable our setting (which writes it) is not in
    // effect.
    auto current = get_windows_proxy_state();
    return current && current->proxy_enable && current->proxy_server == own;
  }
  auto current = get_macos_proxy_state();
  if (!current) return Fail(current.error());
  return current->proxy_enable && current->proxy_server == own;
}

Task<Result<bool>> ProxyManager::RestoreOrLeave() {
  // Nothing was ever set where there is no system proxy control.
  if (platform_ == ProxyPlatform::kUnsupported) co_return false;
  std::optional<OriginalProxyState> state = saved_state();
  if (!state) {
    // Nothing saved: this run changed nothing, or has put it back already.
    // Only our own setting, left behind, is ours to switch off.
    auto ours = CurrentSettingIsOurs();
    if (!ours) co_return Fail(ours.error());
    if (!*ours) co_return false;
  }
  Result<void> done = Result<void>{};
  if (platform_ == ProxyPlatform::kWindows && state) {
    done = co_await restore_windows_proxy(*state);
  } else if (platform_ == ProxyPlatform::kWindows) {
    done = co_await disable_windows_proxy();
  } else {
    done = state ? restore_macos_proxy(*state) : disable_macos_proxy();
  }
  if (!done) co_return Fail(done.error());
  co_return true;
}

Task<Result<void>> ProxyManager::cleanup_async() {
  auto restored = co_await RestoreOrLeave();
  if (!restored) co_return Fail(restored.error());
  {
    std::lock_guard lock(mu_);
    saved_.reset();
  }
  if (platform_ == ProxyPlatform::kWindows && *restored) co_return co_await verify_windows_proxy_cleared();
  co_return Result<void>{};
}

// A value that cannot be read does not fail the report: the reason is printed, and the report
// shows the proxy as false or the server as "未设置". The result is two lines, such as "代理启用: true"
// and "代理服务器: 未设置".
Result<std::string> ProxyManager::check_current_proxy_status() {
  if (platform_ != ProxyPlatform::kWindows) return std::string("非Windows系统");
  console_.Out("=== 检查Windows代理状态 ===");
  bool enabled = false;
  if (auto v = query_windows_registry(kInternetSettingsKey, "ProxyEnable")) {
    console_.Out(fmt::format("ProxyEnable: {}", *v));
    enabled = IsEnabledText(*v);
  } else {
    console_.Out(fmt::format("无法读取ProxyEnable: {}", v.error()));
  }
  std::optional<std::string> server;
  if (auto v = query_windows_registry(kInternetSettingsKey, "ProxyServer")) {
    console_.Out(fmt::format("ProxyServer: {}", *v));
    server = *v;
  } else {
    console_.Out(fmt::format("无法读取ProxyServer: {}", v.error()));
  }
  std::string report =
      fmt::format("代理启用: {}\n代理服务器: {}", enabled, server ? *server : "未设置");
  console_.Out("========================");
  return report;
}

// ----------------------------------------------------------------- macOS --

Result<std::string> ProxyManager::get_primary_network_service() {
  // The device of the default route is tried first. A non-zero status, for instance when there is
  // no route, falls through to the service list; an error from the runner ends the lookup.
  auto route = runner_.Run({kRoutePath, "get", "default"});
  if (!route) return Fail(fmt::format("获取默认路由失败: {}", route.error()));
  if (route->status == 0) {
    for (const auto& raw : Lines(route->out)) {
      std::string_view line = Trim(raw);
      if (!StartsWith(line, "interface:")) continue;
      // "interface: en0" leaves " en0", which is trimmed to "en0". Without a second colon find
      // gives npos and substr keeps the whole rest.
      std::string_view rest = line.substr(line.find(':') + 1);
      std::string device(Trim(rest.substr(0, rest.find(':'))));
      // A device with no matching hardware port, such as a tunnel interface, is no error here; the
      // service list below decides.
      if (auto service = ServiceForDevice(device)) return service;
    }
  }

  auto list = runner_.Run({kNetworksetupPath, "-listallnetworkservices"});
  if (!list) return Fail(fmt::format("获取网络服务列表失败: {}", list.error()));
  if (list->status != 0) return Fail("获取网络服务列表失败");
  std::vector<std::string> usable;
  auto lines = Lines(list->out);
  // Starts at 1 because networksetup opens this list with a line explaining the asterisk. Empty
  // output is fine, as the loop then does not run. An asterisk marks a disabled service, which is
  // skipped.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || StartsWith(line, "*")) continue;
    usable.emplace_back(line);
  }
  // The list's own order decides, not the order of the three names: the first service containing
  // any of them wins. When none does, the first usable service is taken.
  for (const auto& line : usable) {
    if (line.find("Wi-Fi") != std::string::npos || line.find("Ethernet") != std::string::npos ||
        line.find("USB 10/100/1000 LAN") != std::string::npos)
      return line;
  }
  if (!usable.empty()) return usable.front();
  return Fail("未找到有效的网络服务");
}

// Each "Device:" line belongs to the last "Hardware Port:" line above it, so that name is carried
// along in current and returned on a match. The failure texts here do not reach the user, since
// the caller falls back to the service list.
Result<std::string> ProxyManager::ServiceForDevice(const std::string& device) {
  auto ports = runner_.Run({kNetworksetupPath, "-listallhardwareports"});
  if (!ports || ports->status != 0) return Fail("no hardware port list");
  std::string current;
  for (const auto& line : Lines(ports->out)) {
    if (StartsWith(line, "Hardware Port:")) {
      // Trim returns a view into the temporary made by RemoveAll, so it has to be copied into a
      // string within this same statement.
      current = std::string(Trim(RemoveAll(line, "Hardware Port:")));
    } else if (StartsWith(line, "Device:") && line.find(device) != std::string::npos) {
      return current;
    }
  }
  return Fail("no such device");
}

Result<OriginalProxyState> ProxyManager::get_macos_proxy_state() {
  auto service = get_primary_network_service();
  if (!service) return Fail(service.error());
  OriginalProxyState state;
  auto query = runner_.Run({kNetworksetupPath, "-getsocksfirewallproxy", *service});
  // A query that fails is reported as off with no server, so it does not stop set_system_proxy;
  // only a failed service lookup does.
  if (!query || query->status != 0) return state;
  state.proxy_enable = query->out.find("Enabled: Yes") != std::string::npos;
  if (!state.proxy_enable) return state;
  std::string server, port;
  for (const auto& line : Lines(query->out)) {
    if (StartsWith(line, "Server:")) server = std::string(Trim(RemoveAll(line, "Server:")));
    if (StartsWith(line, "Port:")) port = std::string(Trim(RemoveAll(line, "Port:")));
  }
  // Both halves are required. Without them the state is enabled with no server, which
  // restore_macos_proxy answers by switching the proxy off.
  if (!server.empty() && !port.empty()) state.proxy_server = server + ":" + port;
  return state;
}

Result<void> ProxyManager::restore_macos_proxy(const OriginalProxyState& state) {
  auto service = get_primary_network_service();
  if (!service) return Fail(service.error());
  if (!state.proxy_enable) return disable_macos_proxy();
  // A saved server we cannot write back would leave the system pointing at
  // our port once the core is gone: switch the proxy off instead.
  auto parts = state.proxy_server ? SplitServer(*state.proxy_server) : std::nullopt;
  if (!parts) return disable_macos_proxy();
  auto set = runner_.Run(
      {kNetworksetupPath, "-setsocksfirewallproxy", *service, parts->first, parts->second});
  if (!set) return Fail(fmt::format("恢复macOS代理失败: {}", set.error()));
  if (set->status != 0) return Fail("恢复macOS代理失败");
  console_.Out("macOS系统代理已恢复到原始状态");
  return {};
}

Result<void> ProxyManager::disable_macos_proxy() {
  auto service = get_primary_network_service();
  if (!service) return Fail(service.error());
  auto off = runner_.Run({kNetworksetupPath, "-setsocksfirewallproxystate", *service, "off"});
  if (!off) return Fail(fmt::format("禁用macOS代理失败: {}", off.error()));
  if (off->status != 0) return Fail(fmt::format("禁用macOS代理失败: {}", off->err));
  console_.Out("macOS系统代理已禁用");
  return {};
}

// --------------------------------------------------------------- Windows --

std::string ProxyManager::WindowsProxyServerText(const std::string& host, std::uint16_t port) {
  // WinINet reads a "socks=" entry as a SOCKS proxy; a bare host:port would
  // be taken for an HTTP proxy, which the core does not speak.
  return fmt::format("socks={}:{}", host, port);
}

std::string ProxyManager::RegPath() const {
  return options_.windows_system_root + "\\System32\\reg.exe";
}

// Arguments are separate elements, so the blank in the key name needs no quoting. /f overwrites an
// existing value without reg asking for confirmation.
std::vector<std::string> ProxyManager::RegAdd(const std::string& name, const std::string& type,
                                              const std::string& data) const {
  return {RegPath(), "add", kInternetSettingsKey, "/v", name, "/t", type, "/d", data, "/f"};
}

// With /v only the named value is removed and the key itself stays.
std::vector<std::string> ProxyManager::RegDelete(const std::string& name) const {
  return {RegPath(), "delete", kInternetSettingsKey, "/v", name, "/f"};
}

// reg prints name, type and data in columns, so the data begins at the third word. Its remaining
// words are joined with single blanks: "a.corp   b.corp" comes back as "a.corp b.corp". An empty
// string value yields just two words and ends as not found.
Result<std::string> ProxyManager::query_windows_registry(const std::string& key,
                                                         const std::string& name) {
  auto q = runner_.Run({RegPath(), "query", key, "/v", name});
  if (!q) return Fail(fmt::format("查询注册表失败: {}", q.error()));
  if (q->status != 0) return Fail("注册表查询失败");
  for (const auto& line : Lines(q->out)) {
    if (line.find(name) == std::string::npos) continue;
    auto words = Words(line);
    if (words.size() < 3) continue;
    std::string data = words[2];
    for (std::size_t i = 3; i < words.size(); ++i) data += " " + words[i];
    return data;
  }
  return Fail("未找到注册表值");
}

// ProxyEnable has to be readable, or the set stops before writing. The other two may be absent;
// they stay nullopt, which restore_windows_proxy takes as an order to delete the value.
Result<OriginalProxyState> ProxyManager::get_windows_proxy_state() {
  auto enable = query_windows_registry(kInternetSettingsKey, "ProxyEnable");
  if (!enable) return Fail(enable.error());
  OriginalProxyState state;
  state.proxy_enable = IsEnabledText(*enable);
  if (auto server = query_windows_registry(kInternetSettingsKey, "ProxyServer"))
    state.proxy_server = *server;
  if (auto bypass = query_windows_registry(kInternetSettingsKey, "ProxyOverride"))
    state.proxy_override = *bypass;
  return state;
}

Task<Result<void>> ProxyManager::set_windows_proxy(std::string host, std::uint16_t port) {
  const std::string server = WindowsProxyServerText(host, port);
  auto s = runner_.Run(RegAdd("ProxyServer", "REG_SZ", server));
  if (!s) co_return Fail(fmt::format("设置代理服务器失败: {}", s.error()));
  if (s->status != 0) co_return Fail("设置Windows代理服务器失败");
  auto e = runner_.Run(RegAdd("ProxyEnable", "REG_DWORD", "1"));
  if (!e) co_return Fail(fmt::format("启用代理失败: {}", e.error()));
  if (e->status != 0) co_return Fail("启用Windows代理失败");
  (void)runner_.Run(RegAdd("ProxyOverride", "REG_SZ", kWindowsBypassList));
  (void)co_await notify_windows_proxy_change();
  console_.Out(fmt::format("Windows系统代理已设置为: {}", server));
  co_return Result<void>{};
}

Task<Result<void>> ProxyManager::restore_windows_proxy(OriginalProxyState state) {
  auto e = runner_.Run(RegAdd("ProxyEnable", "REG_DWORD", state.proxy_enable ? "1" : "0"));
  if (!e) co_return Fail(fmt::format("恢复代理启用状态失败: {}", e.error()));
  if (e->status != 0) co_return Fail("恢复Windows代理启用状态失败");
  if (!state.proxy_server) {
    (void)runner_.Run(RegDelete("ProxyServer"));
  } else {
    auto s = runner_.Run(RegAdd("ProxyServer", "REG_SZ", *state.proxy_server));
    if (!s) co_return Fail(fmt::format("恢复代理服务器失败: {}", s.error()));
    if (s->status != 0) co_return Fail("恢复Windows代理服务器失败");
  }
  if (!state.proxy_override) {
    (void)runner_.Run(RegDelete("ProxyOverride"));
  } else {
    (void)runner_.Run(RegAdd("ProxyOverride", "REG_SZ", *state.proxy_override));
  }
  (void)co_await notify_windows_proxy_change();
  console_.Out("Windows系统代理已恢复到原始状态");
  co_return Result<void>{};
}

Task<Result<void>> ProxyManager::disable_windows_proxy() {
  auto e = runner_.Run(RegAdd("ProxyEnable", "REG_DWORD", "0"));
  if (!e) co_return Fail(fmt::format("禁用代理失败: {}", e.error()));
  if (e->status != 0) co_return Fail("禁用Windows代理失败");
  (void)runner_.Run(RegDelete("ProxyServer"));
  (void)runner_.Run(RegDelete("ProxyOverride"));
  (void)co_await notify_windows_proxy_change();
  console_.Out("Windows系统代理已禁用并清空配置");
  co_return Result<void>{};
}

Task<Result<void>> ProxyManager::verify_windows_proxy_cleared() {
  console_.Out("验证Windows代理是否已清理...");
  auto enable = query_windows_registry(kInternetSettingsKey, "ProxyEnable");
  if (!enable || !IsEnabledText(*enable)) {
    console_.Out("代理已正确禁用");
    co_return Result<void>{};
  }
  console_.Out("警告: 代理仍然启用，尝试强制禁用...");
  auto e = runner_.Run(RegAdd("ProxyEnable", "REG_DWORD", "0"));
  if (!e) co_return Fail(fmt::format("强制禁用代理失败: {}", e.error()));
  if (e->status != 0) co_return Fail("强制禁用代理失败");
  (void)co_await notify_windows_proxy_change();
  console_.Out("已强制禁用代理");
  co_return Result<void>{};
}

Task<Result<void>> ProxyManager::notify_windows_proxy_change() {
  const std::string system32 = options_.windows_system_root + "\\System32\\";
  const std::string rundll32 = system32 + "rundll32.exe";
  (void)runner_.Run({rundll32, "wininet.dll,InternetSetOption"});
  (void)runner_.Run({rundll32, "wininet.dll,InternetSetOptionW", "0", "37", "0", "0"});
  (void)runner_.Run(
      {system32 + "WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile", "-NonInteractive",
       "-Command",
       "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
       "CurrentVersion\\Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}"});
  co_await Pause(options_.notify_pause);
  co_return Result<void>{};
}

// ------------------------------------------------------------- singleton --

ProxyManager& PROXY_MANAGER() {
  // A function-local static is initialised once even when threads race for the first call. The
  // manager is never deleted, so the reference stays valid until the process ends.
  static ProxyManager* manager = [] {
    ProxyManagerOptions options;
    // An unset or empty SystemRoot keeps the default from ProxyManagerOptions.
    if (const char* root = std::getenv("SystemRoot"); root && *root)
      options.windows_system_root = root;
    // Static because the manager keeps a reference to it long after this lambda has returned.
    static SystemCommandRunner runner;
    return new ProxyManager(BuildProxyPlatform(), runner, Console::Standard(), options);
  }();
  return *manager;
}

}  // namespace zarvik
