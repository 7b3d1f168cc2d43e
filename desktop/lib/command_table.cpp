#include "lib/command_table.hpp"

namespace zarvik {

CommandTable BuildCommandTable(const CommandDeps& deps) {
  CommandTable table;
  // Shell commands.
  table.Add("greet", Runs::kAtOnce, GreetCommand);
  table.Add("get_app_info", Runs::kTask, AppInfoCommand(deps.support));
  table.Add("open_url", Runs::kTask, OpenUrlCommand(deps.open_url));
  // Backend commands (login, register, get_verification_code,
  // send_email_verification, get_node_information, get_all_nodes_information,
  // get_user_info, check_version, get_app_config, set_jwt_token) and tunnel
  // commands (vpn_connect, vpn_disconnect, vpn_status, check_proxy_status,
  // cleanup_on_exit) are added here as they are built.
  return table;
}

WindowEventHandler BuildWindowEventHandler() {
  // The close-request cleanup of the tunnel plugs in here.
  return {};
}

}  // namespace zarvik
