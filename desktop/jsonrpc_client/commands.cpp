/*
 * Turns each backend command into one call on the shared client and a text answer. A command hands
 * a lambda to GuardedClient::With, which supplies the JsonRpcClient; the call's Result then goes
 * through Reply, which yields JSON text or the failure phrase followed by the cause. The stored
 * token is the state that links commands: login and registration write it from the reply, the node
 * and user commands can replace it before they send, and set_jwt_token changes it without any
 * request. The client-less overloads at the end forward to the same code with JSONRPC_CLIENT().
 */
#include "jsonrpc_client/commands.hpp"

#include <fmt/format.h>

namespace zarvik {

namespace {

// The reply text of a successful operation, or its error behind the
// command's failure phrase.
template <class R, class Shape>
Result<std::string> Reply(const Result<R>& result, std::string_view phrase, Shape shape) {
  // The cause is kept word for word behind the phrase, so an UNAUTHORIZED from login reads "登录失败:
  // UNAUTHORIZED".
  if (!result) return Fail(fmt::format("{}: {}", phrase, result.error()));
  return ReplyText(shape(*result));
}

// For results that have a ToJson of their own; it only supplies that conversion as the shape of
// the form above.
template <class R>
Result<std::string> Reply(const Result<R>& result, std::string_view phrase) {
  return Reply(result, phrase, [](const R& r) { return ToJson(r); });
}

}  // namespace

Result<std::string> get_verification_code(GuardedClient& backend) {
  return backend.With(
      [](JsonRpcClient& c) { return Reply(c.verification_code(), "获取验证码失败"); });
}

Result<std::string> send_email_verification(GuardedClient& backend,
                                            const EmailVerifyParams& params) {
  return backend.With(
      [&](JsonRpcClient& c) { return Reply(c.verification_email(params), "发送邮箱验证码失败"); });
}

Result<std::string> login(GuardedClient& backend, const LoginParams& params) {
  return backend.With([&](JsonRpcClient& c) {
    auto result = c.login(params);
    // Stored whatever "success" says, while the lock is still held, so the
    // next command already sends it.
    if (result && result->token) c.set_jwt(result->token);
    return Reply(result, "登录失败");
  });
}

Result<std::string> register_user(GuardedClient& backend, const RegisterParams& params) {
  return backend.With([&](JsonRpcClient& c) {
    auto result = c.register_user(params);
    // As in login, a token is stored even beside "success": false, and a reply without one leaves
    // the earlier token in place.
    if (result && result->token) c.set_jwt(result->token);
    return Reply(result, "注册失败");
  });
}

Result<std::string> get_node_information(GuardedClient& backend, const OptText& area,
                                         const OptText& jwt_token) {
  return backend.With([&](JsonRpcClient& c) {
    // Must come before the request so that this very call carries the token. It also stays for
    // later commands; none keeps the stored token rather than clearing it.
    if (jwt_token) c.set_jwt(jwt_token);
    return Reply(c.get_node_info(area), "获取节点信息失败");
  });
}

Result<std::string> get_all_nodes_information(GuardedClient& backend, const OptText& area,
                                              const OptText& jwt_token) {
  return backend.With([&](JsonRpcClient& c) {
    if (jwt_token) c.set_jwt(jwt_token);
    return Reply(c.get_nodes_info(area), "获取所有节点信息失败",
                 [](const std::vector<NodeInfoResponse>& nodes) {
                   // Starting from an explicit array makes an empty list print as "[]"; a default
                   // Json would print as "null".
                   Json list = Json::array();
                   for (const auto& n : nodes) list.push_back(ToJson(n));
                   return list;
                 });
  });
}

Result<std::string> get_user_info(GuardedClient& backend, const OptText& jwt_token) {
  return backend.With([&](JsonRpcClient& c) {
    if (jwt_token) c.set_jwt(jwt_token);
    return Reply(c.get_user_basic_info(), "获取用户信息失败");
  });
}

Result<std::string> check_version(GuardedClient& backend, const CheckVersionParams& params) {
  return backend.With(
      [&](JsonRpcClient& c) { return Reply(c.check_version(params), "检查版本更新失败"); });
}

Result<std::string> get_app_config(GuardedClient& backend, const OptText& category) {
  return backend.With(
      [&](JsonRpcClient& c) { return Reply(c.get_app_config(category), "获取应用配置失败"); });
}

Result<std::string> set_jwt_token(GuardedClient& backend, const OptText& token) {
  // The return type is spelled out because the body returns a plain string, which would otherwise
  // become the lambda's type instead of a Result.
  return backend.With([&](JsonRpcClient& c) -> Result<std::string> {
    // Here none is passed on and clears the token, unlike the jwt_token argument of the other
    // commands.
    c.set_jwt(token);
    return std::string("JWT token set");
  });
}

Result<std::string> get_verification_code() { return get_verification_code(JSONRPC_CLIENT()); }
Result<std::string> send_email_verification(const EmailVerifyParams& params) {
  return send_email_verification(JSONRPC_CLIENT(), params);
}
Result<std::string> login(const LoginParams& params) { return login(JSONRPC_CLIENT(), params); }
Result<std::string> register_user(const RegisterParams& params) {
  return register_user(JSONRPC_CLIENT(), params);
}
Result<std::string> get_node_information(const OptText& area, const OptText& jwt_token) {
  return get_node_information(JSONRPC_CLIENT(), area, jwt_token);
}
Result<std::string> get_all_nodes_information(const OptText& area, const OptText& jwt_token) {
  return get_all_nodes_information(JSONRPC_CLIENT(), area, jwt_token);
}
Result<std::string> get_user_info(const OptText& jwt_token) {
  return get_user_info(JSONRPC_CLIENT(), jwt_token);
}
Result<std::string> check_version(const CheckVersionParams& params) {
  return check_version(JSONRPC_CLIENT(), params);
}
Result<std::string> get_app_config(const OptText& category) {
  return get_app_config(JSONRPC_CLIENT(), category);
}
Result<std::string> set_jwt_token(const OptText& token) {
  return set_jwt_token(JSONRPC_CLIENT(), token);
}

}  // namespace zarvik
