#include "vpn_manager/vpn_manager.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

namespace zarvik {

// Each name contains "torva-client", the text by which cleanup_torva_processes recognises a core;
// a name without it would escape the sweep.
CoreDescriptor BuildCoreDescriptor() {
#if defined(__APPLE__)
  return {"torva-client-darwin", "macOS (torva-client-darwin)"};
#elif defined(_WIN32)
  return {"torva-client.exe", "Windows (torva-client.exe)"};
#else
  return {"torva-client", "Linux (torva-client)"};
#endif
}

AppHandle CurrentApp() { return AppHandle{ExecutableDir()}; }

VpnManager::VpnManager(Console& console, VpnManagerOptions options)
    : console_(console), options_(std::move(options)) {}

// Wait follows Kill so that the ended child is reaped and does not stay behind as a zombie.
VpnManager::~VpnManager() {
  std::lock_guard lock(child_mu_);
  if (child_ && child_->Running()) {
    (void)child_->Kill();
    child_->Wait();
  }
}

bool VpnManager::is_process_running() {
  std::lock_guard lock(child_mu_);
  return child_ && child_->Running();
}

// The id outlives a core that ends by itself; it goes away with disconnect or is replaced by the
// next connect.
std::optional<std::string> VpnManager::get_connection_id() {
  std::lock_guard lock(id_mu_);
  return id_;
}

std::optional<std::string> VpnManager::config_file_path() {
  std::lock_guard lock(file_mu_);
  if (!file_) return std::nullopt;
  return file_->path();
}

void VpnManager::release_config_file() {
  // Declared outside the block, so the file is deleted after file_mu_ is released. With no file
  // held this does nothing.
  std::optional<TempFile> dropped;
  {
    std::lock_guard lock(file_mu_);
    dropped.swap(file_);
  }
}

bool VpnManager::is_port_in_use(std::uint16_t port) { return IsPortInUse(port); }

Result<std::string> VpnManager::generate_torva_config(const VpnConfig& config) {
  std::string protocol = config.agent_protocol;
  // "TCP" becomes "tcp". The lambda takes unsigned char because std::tolower is undefined for
  // negative values, which bytes above 127 can be as plain char.
  std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // nlohmann's object keeps its keys sorted, so the text comes out in byte
  // order at every level.
  nlohmann::json doc = {
      {"client",
       {{"encrypt", true},
        {"protocol", protocol},
        {"routing",
         {{"builtin_mode", true},
          {"routing_mode", config.global_mode ? "all_proxy" : "foreign_direct"}}},
        {"server_addr", config.domain + ":" + config.port},
        {"socks5_port", config.socks_port},
        {"token", config.user_token}}},
      {"log_level", "info"},
  };
  try {
    // Strict handling makes dump throw on text that is not valid UTF-8, and the catch turns that
    // into a failure result.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("生成配置失败: {}", e.what()));
  }
}

// Looks in the app's resources first, then in the working directory. The fixed "./torva-client" is
// a last try for platforms whose own name differs, such as torva-client-darwin.
Result<std::string> VpnManager::find_torva_client_path(const AppHandle* app) {
  namespace fs = std::filesystem;
  const std::string& name = options_.core.executable;
  std::error_code ec;
  if (app != nullptr && !app->resource_dir.empty()) {
    fs::path candidate = fs::path(app->resource_dir) / "resources" / "bin" / name;
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec)
      return candidate.string();
  }
  for (const std::string& fallback : {"./" + name, std::string("./torva-client")}) {
    ec.clear();
    if (fs::symlink_status(fallback, ec).type() != fs::file_type::not_found && !ec) return fallback;
  }
  return Fail(fmt::format("找不到{}平台的torva客户端程序", options_.core.platform_text));
}

Task<Result<std::string>> VpnManager::connect_async(VpnConfig config, const AppHandle* app) {
  if (is_process_running()) co_return Fail("已有活跃连接");
  co_await cleanup_torva_processes_async();
  if (is_port_in_use(config.socks_port))
    co_return Fail(fmt::format("端口 {} 已被占用，请等待或重启应用", config.socks_port));

  std::string id = NewUuidV4();
  auto text = generate_torva_config(config);
  if (!text) co_return Fail(text.error());

  VpnConfig masked = config;
  masked.user_token = kMaskedToken;
  console_.Out("=== Torva VPN 配置文件 ===");
  console_.Out(generate_torva_config(masked).value());
  console_.Out("========================");

  auto file = TempFile::Create();
  if (!file) co_return Fail(fmt::format("创建配置文件失败: {}", file.error()));
  if (auto w = file->Write(*text); !w)
    co_return Fail(fmt::format("写入配置文件失败: {} at path \"{}\"", w.error(), file->path()));

  std::string program;
  if (options_.executable) {
    program = *options_.executable;
  } else {
    auto found = find_torva_client_path(app);
    if (!found) co_return Fail(found.error());
    program = *found;
  }
  auto child = ChildProcess::Spawn(program, {"-config", file->path()});
  if (!child) co_return Fail(fmt::format("启动torva客户端失败: {}", child.error()));

  // A replaced value is released: an old file is deleted, an old (ended)
  // child handle is dropped without a kill.
  std::optional<ChildProcess> old_child;
  std::optional<TempFile> old_file;
  {
    std::lock_guard lock(child_mu_);
    old_child = std::exchange(child_, std::move(*child));
  }
  {
    std::lock_guard lock(file_mu_);
    old_file = std::exchange(file_, std::move(*file));
  }
  {
    std::lock_guard lock(id_mu_);
    id_ = id;
  }
  old_child.reset();
  old_file.reset();

  co_await Pause(options_.start_check);
  if (is_process_running()) co_return id;
  if (auto d = co_await disconnect_async(); !d) co_return Fail(d.error());
  co_return Fail("torva客户端启动失败");
}

Task<Result<void>> VpnManager::disconnect_async() {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(child_mu_);
    child.swap(child_);
  }
  if (child) {
    console_.Out("正在关闭torva进程...");
    if (auto k = child->Kill(); !k) console_.Err(fmt::format("关闭torva进程失败: {}", k.error()));
    child->Wait();
    console_.Out("torva进程已关闭");
    child.reset();
  }
  co_await cleanup_torva_processes_async();
  release_config_file();
  {
    std::lock_guard lock(id_mu_);
    id_.reset();
  }
  console_.Out("VPN连接已断开");
  co_return Result<void>{};
}

Task<void> VpnManager::cleanup_torva_processes_async() {
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  int count = 0;
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.name.find("torva-client") == std::string::npos) continue;
    // Only the user's own proxy cores are ours to end: never this process,
    // never another user's, never a program that merely has a similar name.
    if (p.pid == self || p.uid != user || p.zombie) continue;
    if (std::filesystem::path(p.exe).filename().string().find("torva-client") == std::string::npos)
      continue;
    if (options_.sweep_children_only && p.ppid != self) continue;
    console_.Out(fmt::format("发现残留的torva进程: PID={}, Name={}", p.pid, p.name));
    if (KillProcess(p.pid)) {
      ++count;
      console_.Out(fmt::format("已清理torva进程: PID={}", p.pid));
    }
  }
  if (count > 0) {
    console_.Out(fmt::format("清理了 {} 个残留的torva进程", count));
    co_await Pause(options_.sweep_pause);
  }
}

VpnManager& VPN_MANAGER() {
  // Never deleted, so the destructor that kills the child does not run at exit.
  static VpnManager* manager = new VpnManager(Console::Standard());
  return *manager;
}

}  // namespace zarvik
