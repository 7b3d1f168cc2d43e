// VpnManager: owns the proxy core (torva-client) as a child process. For one
// connection it writes the core's configuration to a private temporary file,
// finds and starts the core, checks that it stayed up, and later stops it and
// deletes the file. Around every start and stop it sweeps the user's stray
// proxy cores.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lib/async.hpp"
#include "lib/result.hpp"
#include "proxy_manager/console.hpp"
#include "vpn_manager/platform.hpp"

namespace zarvik {

inline constexpr std::uint16_t kLocalSocksPort = 5080;

// The settings of one connection.
struct VpnConfig {
  std::string domain;
  std::string port;  // decimal text
  std::string group_name;
  std::string agent_protocol;  // any case
  std::string user_token;
  std::uint16_t socks_port = kLocalSocksPort;
  bool global_mode = false;  // "smart2"
};

// What this build calls the core and how it names its platform in errors.
struct CoreDescriptor {
  std::string executable;     // looked up under resources/bin
  std::string platform_text;  // "macOS (torva-client-darwin)"
};
CoreDescriptor BuildCoreDescriptor();

// The running application, as far as the lookup of the core needs it.
struct AppHandle {
  std::string resource_dir;  // resources/bin lives under it; empty: unknown
};
// This process: resources beside its executable.
AppHandle CurrentApp();

struct VpnManagerOptions {
  CoreDescriptor core = BuildCoreDescriptor();
  // The core to start instead of looking one up (tests).
  std::optional<std::string> executable;
  std::chrono::milliseconds start_check{500};
  std::chrono::milliseconds sweep_pause{1000};
  // Sweep only among this process's own children (tests share the machine
  // with other programs' proxy cores).
  bool sweep_children_only = false;
};

class VpnManager {
 public:
  explicit VpnManager(Console& console, VpnManagerOptions options = {});
  // A core still running is stopped: it must not outlive its owner.
  ~VpnManager();
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  // Starts the core for `config`: the connection identifier, or the failure
  // text. `app` gives the resource directory to look the core up in. Its
  // pauses wait on the calling coroutine's timer, holding no thread.
  Task<Result<std::string>> connect_async(VpnConfig config, const AppHandle* app = nullptr);
  // Stops the core, sweeps strays, deletes the file, forgets the identifier.
  Task<Result<void>> disconnect_async();
  Task<void> cleanup_torva_processes_async();

  // The same, run to their end on the calling thread.
  Result<std::string> connect(const VpnConfig& config, const AppHandle* app = nullptr) {
    return RunSync(connect_async(config, app));
  }
  Result<void> disconnect() { return RunSync(disconnect_async()); }
  void cleanup_torva_processes() { RunSync(cleanup_torva_processes_async()); }
  bool is_process_running();
  std::optional<std::string> get_connection_id();

  static Result<std::string> generate_torva_config(const VpnConfig& config);
  Result<std::string> find_torva_client_path(const AppHandle* app);
  static bool is_port_in_use(std::uint16_t port);

  // The temporary configuration file's path while one is held.
  std::optional<std::string> config_file_path();
  // Deletes the configuration file (it holds the user's token) once the
  // core it was written for has ended.
  void release_config_file();

 private:
  Console& console_;
  VpnManagerOptions options_;
  // One lock per slot; never two at a time, never across a wait.
  std::mutex child_mu_;
  std::optional<ChildProcess> child_;
  std::mutex file_mu_;
  std::optional<TempFile> file_;
  std::mutex id_mu_;
  std::optional<std::string> id_;
};

// The value text the printed copy of the configuration shows for the token.
inline constexpr const char* kMaskedToken = "********";

// The process-wide instance (standard streams, the real core).
VpnManager& VPN_MANAGER();

}  // namespace zarvik
