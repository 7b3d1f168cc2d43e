#include "lib/command_table.hpp"

#include "jsonrpc_client/command_adapters.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace zarvik {

CommandTable BuildCommandTable(const CommandDeps& deps) {
  CommandTable table;
  // Shell commands.
  table.Add("greet", Runs::kAtOnce, GreetCommand);
  table.Add("get_app_info", Runs::kTask, AppInfoCommand(deps.support));
  table.Add("open_url", Runs::kTask, OpenUrlCommand(deps.open_url));
  // Backend commands, one at a time on the backend client's lock.
  for (auto& [name, fn] : BackendCommands()) table.Add(name, Runs::kTask, fn);
  // Tunnel commands.
  for (auto& [name, fn] : TunnelCommands()) table.Add(name, Runs::kTask, fn);
  return table;
}

WindowEventHandler BuildWindowEventHandler() {
  // Closing stops the core and puts the system proxy back first.
  return TunnelWindowEventHandler();
}

}  // namespace zarvik
