// The application's command table: every command the interface can call is
// added in BuildCommandTable, and only there. A name not added yet is
// answered "Command {name} not found" by the host.
#pragma once

#include "lib/app_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/window_event.hpp"

namespace zarvik {

class GuardedClient;
class TunnelService;

// What the commands need from the running application.
struct CommandDeps {
  UrlOpener open_url;
  SupportContacts support = DefaultSupportContacts();
  // The backend client and the tunnel service; none means the process's own
  // (JSONRPC_CLIENT, TUNNEL_SERVICE).
  GuardedClient* backend = nullptr;
  TunnelService* tunnel = nullptr;
};

CommandTable BuildCommandTable(const CommandDeps& deps);

// The one handler for every window's events (close requests among them).
// Empty while nothing acts on window events.
WindowEventHandler BuildWindowEventHandler();

}  // namespace zarvik
