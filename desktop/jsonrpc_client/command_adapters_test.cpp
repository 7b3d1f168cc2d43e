// The backend commands as the dispatcher calls them: argument reading first.
#include "jsonrpc_client/command_adapters.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/stub_server.hpp"

namespace zarvik {
namespace {

using nlohmann::json;
using testing::StubServer;

// Calls the adapters directly with a client of the stub, so both the returned text and the request
// that went out can be checked.
class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override { stub.Reset(); }
  using Fn = Result<std::string> (*)(GuardedClient&, const Args&);
  // Args receives the address of the JSON value, which lives until the adapter has returned. The
  // name matters because it appears in the error texts.
  Result<std::string> Call(Fn fn, const std::string& name, const json& args) {
    return fn(backend, Args(name, &args));
  }
  // Reads the params of the latest request, so at least one must have been recorded since the
  // reset.
  json SentParams() {
    return json::parse(stub.Requests().back()["body"].get<std::string>())["params"];
  }

  // Declared before backend, whose initializer already uses it; members are initialized in
  // declaration order.
  StubServer& stub = StubServer::Get();
  GuardedClient backend{stub.NewClient()};
};

// The command is the key into the test's function map, args is JSON text, and error is the
// complete expected message.
struct ArgCase {
  const char* command;
  const char* args;
  const char* error;
};

class ArgumentErrors : public AdaptersTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, EndTheCallBeforeAnyRequest) {
  // Spelling out the pointer type picks the overload that takes a client. get_verification_code is
  // absent because it reads no arguments and so has no such error. A case naming a command not
  // listed here makes at() throw.
  std::map<std::string, Result<std::string> (*)(GuardedClient&, const Args&)> fns = {
      {"login", login_command},
      {"register", register_command},
      {"send_email_verification", send_email_verification_command},
      {"check_version", check_version_command},
      {"get_user_info", get_user_info_command},
      {"get_node_information", get_node_information_command},
      {"get_all_nodes_information", get_all_nodes_information_command},
      {"get_app_config", get_app_config_command},
      {"set_jwt_token", set_jwt_token_command},
  };
  auto r = Call(fns.at(GetParam().command), GetParam().command, json::parse(GetParam().args));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().error);
  // The error text alone would not show that the call ended early; the empty request log does.
  EXPECT_TRUE(stub.Requests().empty());
}

// The wordings tell a missing key, a wrong type and a missing field apart. A null for required
// params counts as a wrong type, not as a missing key. An array must hold one element per field,
// so three values for register fail. The get_node_information case has two bad arguments and
// expects the error for area, which is read first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrors,
    ::testing::Values(
        ArgCase{"login", "{}",
                "invalid args `params` for command `login`: command login missing required key "
                "params"},
        ArgCase{
            "login", R"({"params":"x"})",
            R"(invalid args `params` for command `login`: invalid type: string "x", expected struct LoginParams)"},
        ArgCase{"login", R"({"params":{"email":"e","password":"p","captcha_id":"i"}})",
                "invalid args `params` for command `login`: missing field `captcha_code`"},
        ArgCase{"register", R"({"params":["e","p","v"]})",
                "invalid args `params` for command `register`: invalid length 3, expected struct "
                "RegisterParams with 4 elements"},
        ArgCase{"send_email_verification", R"({"params":null})",
                "invalid args `params` for command `send_email_verification`: invalid type: null, "
                "expected struct EmailVerifyParams"},
        ArgCase{
            "check_version", R"({"params":{"platform":"macos"}})",
            "invalid args `params` for command `check_version`: missing field `current_version`"},
        ArgCase{"get_user_info", R"({"jwtToken":5})",
                "invalid args `jwtToken` for command `get_user_info`: invalid type: integer `5`, "
                "expected a string"},
        ArgCase{"get_node_information", R"({"area":["hk"],"jwtToken":5})",
                "invalid args `area` for command `get_node_information`: invalid type: sequence, "
                "expected a string"},
        ArgCase{"get_all_nodes_information", R"({"jwtToken":true})",
                "invalid args `jwtToken` for command `get_all_nodes_information`: invalid type: "
                "boolean `true`, expected a string"},
        ArgCase{"get_app_config", R"({"category":1.5})",
                "invalid args `category` for command `get_app_config`: invalid type: floating "
                "point `1.5`, expected a string"},
        ArgCase{"set_jwt_token", R"({"token":{}})",
                "invalid args `token` for command `set_jwt_token`: invalid type: map, expected a "
                "string"}));

TEST_F(AdaptersTest, BytesPayloadIsRefusedByCommandsWithArguments) {
  // A null pointer in place of the JSON value is how Args represents a bytes payload.
  auto r = login_command(backend, Args("login", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `params` for command `login`: command login expected a value for key "
            "params but the IPC call used a bytes payload");
}

TEST_F(AdaptersTest, ParamsArrayFormAndExtraKeys) {
  // Gives register a reply with success, message and expires_in, so that the call itself can
  // succeed and the sent params can be inspected.
  stub.Script("molvane.register", "result",
              {{"result", {{"success", true}, {"message", "m"}, {"expires_in", 1}}}});
  // The array is read by position: email, password, verify_code, then a fourth value. That last
  // one is null and is left out of the request instead of being sent as null.
  ASSERT_TRUE(Call(register_command, "register", json::parse(R"({"params":["e","p","v",null]})")));
  EXPECT_EQ(SentParams().dump(), R"({"email":"e","password":"p","verify_code":"v"})");

  ASSERT_TRUE(Call(check_version_command, "check_version",
                   json::parse(R"({"params":{"platform":"ios","current_version":"1.0.0",)"
                               R"("user_id":null,"channel":"beta"}})")));
  // The unknown key channel is dropped and the null user_id omitted. The text comparison would
  // also show any additional key.
  EXPECT_EQ(SentParams().dump(), R"({"current_version":"1.0.0","platform":"ios"})");
}

TEST_F(AdaptersTest, OptionalArgumentsByCamelCaseKey) {
  // Sets a token on the client beforehand, so the header reveals whether a call used its own token
  // or the held one.
  backend.unguarded().set_jwt("kept");
  // The snake-case key is not read, and a null area means none.
  (void)Call(get_node_information_command, "get_node_information",
             json::parse(R"({"area":null,"jwt_token":"ignored"})"));
  // The null area leaves no key at all in params, and the held token goes out because jwt_token
  // was not recognized.
  EXPECT_EQ(SentParams().dump(), "{}");
  EXPECT_EQ(stub.Requests().back()["authorization"], "Bearer kept");

  (void)Call(get_user_info_command, "get_user_info", json::parse(R"({"jwtToken":"given"})"));
  // A token given with the call takes the place of the held one in the header.
  EXPECT_EQ(stub.Requests().back()["authorization"], "Bearer given");

  auto set = Call(set_jwt_token_command, "set_jwt_token", json::object());
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "JWT token set");
  // Leaving the token out is not an error: the call reports success and the held token is gone
  // afterwards.
  EXPECT_EQ(backend.unguarded().jwt(), std::nullopt);
  ASSERT_TRUE(Call(set_jwt_token_command, "set_jwt_token", json::parse(R"({"token":"t"})")));
  EXPECT_EQ(backend.unguarded().jwt(), "t");

  ASSERT_TRUE(Call(get_app_config_command, "get_app_config", json::parse(R"({"category":""})")));
  EXPECT_EQ(SentParams().dump(), R"({"category":""})");
}

TEST(BackendCommandList, NamesAllTen) {
  std::set<std::string> names;
  for (const auto& [name, fn] : BackendCommands()) {
    EXPECT_TRUE(fn);
    names.insert(name);
  }
  // Both sides are sets, so the order of entries in the command table does not matter, but a
  // missing, renamed or additional command fails here.
  EXPECT_EQ(names, (std::set<std::string>{"check_version", "get_all_nodes_information",
                                          "get_app_config", "get_node_information", "get_user_info",
                                          "get_verification_code", "login", "register",
                                          "send_email_verification", "set_jwt_token"}));
}

}  // namespace
}  // namespace zarvik
