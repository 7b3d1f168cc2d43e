#include "jsonrpc_client/command_adapters.hpp"

#include "jsonrpc_client/commands.hpp"
#include "jsonrpc_client/params.hpp"

namespace zarvik {

// The arguments are not looked at, so no payload, not even raw bytes, can make this one fail on
// its arguments.
Result<std::string> get_verification_code_command(GuardedClient& backend, const Args&) {
  return get_verification_code(backend);
}

Result<std::string> send_email_verification_command(GuardedClient& backend, const Args& args) {
  auto params = args.Required<EmailVerifyParams>("params");
  if (!params) return Fail(params.error());
  return send_email_verification(backend, *params);
}

Result<std::string> login_command(GuardedClient& backend, const Args& args) {
  auto params = args.Required<LoginParams>("params");
  if (!params) return Fail(params.error());
  return login(backend, *params);
}

Result<std::string> register_command(GuardedClient& backend, const Args& args) {
  auto params = args.Required<RegisterParams>("params");
  if (!params) return Fail(params.error());
  return register_user(backend, *params);
}

Result<std::string> get_node_information_command(GuardedClient& backend, const Args& args) {
  auto area = args.Optional<std::string>("area");
  // There are two layers here: the outer result fails on a wrong type, while the inner optional is
  // empty when no value was given. *area therefore still hands on an optional.
  if (!area) return Fail(area.error());
  auto jwt = args.Optional<std::string>("jwtToken");
  if (!jwt) return Fail(jwt.error());
  return get_node_information(backend, *area, *jwt);
}

Result<std::string> get_all_nodes_information_command(GuardedClient& backend, const Args& args) {
  auto area = args.Optional<std::string>("area");
  // area is checked before jwtToken, so when both are wrong the error names area.
  if (!area) return Fail(area.error());
  auto jwt = args.Optional<std::string>("jwtToken");
  if (!jwt) return Fail(jwt.error());
  return get_all_nodes_information(backend, *area, *jwt);
}

Result<std::string> get_user_info_command(GuardedClient& backend, const Args& args) {
  auto jwt = args.Optional<std::string>("jwtToken");
  if (!jwt) return Fail(jwt.error());
  return get_user_info(backend, *jwt);
}

Result<std::string> check_version_command(GuardedClient& backend, const Args& args) {
  auto params = args.Required<CheckVersionParams>("params");
  if (!params) return Fail(params.error());
  return check_version(backend, *params);
}

Result<std::string> get_app_config_command(GuardedClient& backend, const Args& args) {
  auto category = args.Optional<std::string>("category");
  if (!category) return Fail(category.error());
  return get_app_config(backend, *category);
}

Result<std::string> set_jwt_token_command(GuardedClient& backend, const Args& args) {
  auto token = args.Optional<std::string>("token");
  if (!token) return Fail(token.error());
  // A missing token is passed on as no token, which clears the one the client holds.
  return set_jwt_token(backend, *token);
}

// Defines the one-argument overload of the same name. The call inside has two arguments, so it
// resolves to the overload above and does not recurse.
#define ZARVIK_ON_PROCESS_CLIENT(name) \
  Result<std::string> name(const Args& args) { return name(JSONRPC_CLIENT(), args); }
ZARVIK_ON_PROCESS_CLIENT(get_verification_code_command)
ZARVIK_ON_PROCESS_CLIENT(send_email_verification_command)
ZARVIK_ON_PROCESS_CLIENT(login_command)
ZARVIK_ON_PROCESS_CLIENT(register_command)
ZARVIK_ON_PROCESS_CLIENT(get_node_information_command)
ZARVIK_ON_PROCESS_CLIENT(get_all_nodes_information_command)
ZARVIK_ON_PROCESS_CLIENT(get_user_info_command)
ZARVIK_ON_PROCESS_CLIENT(check_version_command)
ZARVIK_ON_PROCESS_CLIENT(get_app_config_command)
ZARVIK_ON_PROCESS_CLIENT(set_jwt_token_command)
#undef ZARVIK_ON_PROCESS_CLIENT

std::vector<std::pair<std::string, CommandFn>> BackendCommands() {
  using Fn = Result<std::string> (*)(const Args&);
  // The casts are needed because each name is overloaded, and Fn selects the one-argument form. A
  // new command needs its adapter, a macro line and an entry here.
  return {
      {"get_verification_code", static_cast<Fn>(get_verification_code_command)},
      {"send_email_verification", static_cast<Fn>(send_email_verification_command)},
      {"login", static_cast<Fn>(login_command)},
      {"register", static_cast<Fn>(register_command)},
      {"get_node_information", static_cast<Fn>(get_node_information_command)},
      {"get_all_nodes_information", static_cast<Fn>(get_all_nodes_information_command)},
      {"get_user_info", static_cast<Fn>(get_user_info_command)},
      {"check_version", static_cast<Fn>(check_version_command)},
      {"get_app_config", static_cast<Fn>(get_app_config_command)},
      {"set_jwt_token", static_cast<Fn>(set_jwt_token_command)},
  };
}

std::vector<std::pair<std::string, CommandFn>> BackendCommands(GuardedClient& backend) {
  using Fn = Result<std::string> (*)(GuardedClient&, const Args&);
  auto on = [&backend](Fn fn) -> CommandFn { return [&backend, fn](const Args& args) { return fn(backend, args); }; };
  return {
      {"get_verification_code", on(get_verification_code_command)},
      {"send_email_verification", on(send_email_verification_command)},
      {"login", on(login_command)},
      {"register", on(register_command)},
      {"get_node_information", on(get_node_information_command)},
      {"get_all_nodes_information", on(get_all_nodes_information_command)},
      {"get_user_info", on(get_user_info_command)},
      {"check_version", on(check_version_command)},
      {"get_app_config", on(get_app_config_command)},
      {"set_jwt_token", on(set_jwt_token_command)},
  };
}

}  // namespace zarvik
