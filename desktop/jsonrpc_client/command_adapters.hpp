// The backend commands as the dispatcher calls them: each reads its
// arguments from the invoke's JSON object (an argument error ends the call
// before the backend client is touched), then runs the typed command.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jsonrpc_client/jsonrpc_client.hpp"
#include "lib/command.hpp"
#include "lib/result.hpp"

namespace zarvik {

Result<std::string> get_verification_code_command(GuardedClient& backend, const Args& args);
Result<std::string> send_email_verification_command(GuardedClient& backend, const Args& args);
Result<std::string> login_command(GuardedClient& backend, const Args& args);
Result<std::string> register_command(GuardedClient& backend, const Args& args);
Result<std::string> get_node_information_command(GuardedClient& backend, const Args& args);
Result<std::string> get_all_nodes_information_command(GuardedClient& backend, const Args& args);
Result<std::string> get_user_info_command(GuardedClient& backend, const Args& args);
Result<std::string> check_version_command(GuardedClient& backend, const Args& args);
Result<std::string> get_app_config_command(GuardedClient& backend, const Args& args);
Result<std::string> set_jwt_token_command(GuardedClient& backend, const Args& args);

// The same on JSONRPC_CLIENT.
Result<std::string> get_verification_code_command(const Args& args);
Result<std::string> send_email_verification_command(const Args& args);
Result<std::string> login_command(const Args& args);
Result<std::string> register_command(const Args& args);
Result<std::string> get_node_information_command(const Args& args);
Result<std::string> get_all_nodes_information_command(const Args& args);
Result<std::string> get_user_info_command(const Args& args);
Result<std::string> check_version_command(const Args& args);
Result<std::string> get_app_config_command(const Args& args);
Result<std::string> set_jwt_token_command(const Args& args);

// Command name and function of all ten, for the command table (every one
// runs as a task).
std::vector<std::pair<std::string, CommandFn>> BackendCommands();
// The same on `backend`, which must outlive the commands.
std::vector<std::pair<std::string, CommandFn>> BackendCommands(GuardedClient& backend);

}  // namespace zarvik
