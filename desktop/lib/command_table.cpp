#include "lib/command_table.hpp"

#include "jsonrpc_client/command_adapters.hpp"

namespace zarvik {

CommandTable BuildCommandTable(const CommandDeps& deps) {
  CommandTable table;
  // Shell commands.
  table.Add("greet", Runs::kAtOnce, GreetCommand);
  table.Add("get_app_info", Runs::kTask, AppInfoCommand(deps.support));
  table.Add("open_url", Runs::kTask, OpenUrlCommand(deps.open_url));
  // Backend commands, one at a time on the backend client's lock.
  for (auto& [name, fn] : BackendCommands()) table.Add(name, Runs::kTask, fn);
  // Tunnel commands (vpn_connect, vpn_disconnect, vpn_status,
  // check_proxy_status, cleanup_on_exit) are added here as they are built.
  return table;
}

WindowEventHandler BuildWindowEventHandler() {
  // The close-request cleanup of the tunnel plugs in here.
  return {};
}

}  // namespace zarvik
