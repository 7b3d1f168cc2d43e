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
  // Backend commands, one at a time on the backend queue.
  for (auto& [name, fn] : deps.backend ? BackendCommands(*deps.backend) : BackendCommands())
    table.Add(name, Runs::kBackend, fn);
  // Tunnel commands: the ones that stop or start the core wait for it (on
  // timers and the tunnel lock, holding no thread) on the tunnel queue; the
  // status reads answer from the shared executor.
  for (auto& c : deps.tunnel ? TunnelCommands(*deps.tunnel) : TunnelCommands()) {
    if (c.async_fn) {
      table.AddAsync(c.name, Runs::kTunnel, c.async_fn);
    } else {
      table.Add(c.name, Runs::kTask, c.fn);
    }
  }
  return table;
}

WindowEventHandler BuildWindowEventHandler() {
  // Closing stops the core and puts the system proxy back first.
  return TunnelWindowEventHandler();
}

}  // namespace zarvik
