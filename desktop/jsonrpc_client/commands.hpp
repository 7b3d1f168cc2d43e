// The backend commands of the command channel. Each holds the backend
// client's outer lock for its whole request and answers with a compact,
// key-sorted JSON text or its failure text (a Chinese phrase naming the step,
// then the cause). The overloads without a client run on JSONRPC_CLIENT.
#pragma once

#include <optional>
#include <string>

#include "jsonrpc_client/jsonrpc_client.hpp"
#include "jsonrpc_client/params.hpp"
#include "lib/result.hpp"

namespace zarvik {

using OptText = std::optional<std::string>;

Result<std::string> get_verification_code(GuardedClient& backend);
Result<std::string> send_email_verification(GuardedClient& backend,
                                            const EmailVerifyParams& params);
Result<std::string> login(GuardedClient& backend, const LoginParams& params);
Result<std::string> register_user(GuardedClient& backend, const RegisterParams& params);
Result<std::string> get_node_information(GuardedClient& backend, const OptText& area,
                                         const OptText& jwt_token);
Result<std::string> get_all_nodes_information(GuardedClient& backend, const OptText& area,
                                              const OptText& jwt_token);
Result<std::string> get_user_info(GuardedClient& backend, const OptText& jwt_token);
Result<std::string> check_version(GuardedClient& backend, const CheckVersionParams& params);
Result<std::string> get_app_config(GuardedClient& backend, const OptText& category);
// Always "JWT token set"; none clears the stored token.
Result<std::string> set_jwt_token(GuardedClient& backend, const OptText& token);

Result<std::string> get_verification_code();
Result<std::string> send_email_verification(const EmailVerifyParams& params);
Result<std::string> login(const LoginParams& params);
Result<std::string> register_user(const RegisterParams& params);
Result<std::string> get_node_information(const OptText& area, const OptText& jwt_token);
Result<std::string> get_all_nodes_information(const OptText& area, const OptText& jwt_token);
Result<std::string> get_user_info(const OptText& jwt_token);
Result<std::string> check_version(const CheckVersionParams& params);
Result<std::string> get_app_config(const OptText& category);
Result<std::string> set_jwt_token(const OptText& token);

}  // namespace zarvik
