// The ten backend commands against the backend stand-in over real HTTPS.
#include "jsonrpc_client/commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "testing/stub_server.hpp"

namespace zarvik {
namespace {

using nlohmann::json;
using testing::kCaptchaCode;
using testing::kUserEmail;
using testing::kUserPassword;
using testing::StubServer;

// Gives each test its own client with its own token on top of a stub server held only by
// reference. Tests either let the stub answer by its own rules or script a result for one method,
// then check the command's text, the request that was recorded and the token left in the client.
class CommandsTest : public ::testing::Test {
 protected:
  // The stub is not owned by the fixture, so it is reset before each test; the tests that count
  // requests or index them from 0 need an empty record.
  void SetUp() override { stub.Reset(); }

  // The params object of the n-th recorded request (negative: from the end).
  json SentParams(int n = -1) {
    json requests = stub.Requests();
    // A negative n is added to the unsigned size and wraps to the right index: with 3 requests, -1
    // gives 2. An index outside the record makes at() throw instead of reading past the end.
    const auto i = n < 0 ? requests.size() + n : static_cast<std::size_t>(n);
    // The recorded body is itself JSON text, so it is parsed a second time to reach the params.
    return json::parse(requests.at(i)["body"].get<std::string>())["params"];
  }
  // dump() writes compact text with sorted keys, so one string comparison covers the exact set of
  // params as well as their values.
  std::string SentParamsText(int n = -1) { return SentParams(n).dump(); }
  json LastRequest() { return stub.Requests().back(); }
  // Reads the client without taking the lock, which is fine only while no command is running on
  // another thread.
  std::optional<std::string> StoredToken() { return backend.unguarded().jwt(); }
  // The tests count on a script serving a single call: a loop scripts again on each round, and a
  // later call without a script gets the stub's own answer.
  void ScriptResult(const std::string& method, json result) {
    stub.Script(method, "result", {{"result", std::move(result)}});
  }

  // Returns the token of a full captcha and login round, which also leaves it stored in the
  // client. EXPECT is used because gtest's ASSERT macros only work in functions returning void.
  std::string SignIn() {
    auto captcha = get_verification_code(backend);
    EXPECT_TRUE(captcha) << captcha.error();
    LoginParams p{kUserEmail, kUserPassword, json::parse(*captcha)["captcha_id"], kCaptchaCode};
    auto reply = login(backend, p);
    EXPECT_TRUE(reply) << reply.error();
    return json::parse(*reply)["token"];
  }

  // Declared before the client on purpose: members are initialized in declaration order, and the
  // client is made from this reference.
  StubServer& stub = StubServer::Get();
  GuardedClient backend{stub.NewClient()};
};

// A complete, readable user result that cases alter by a patch. Used traffic is above the total,
// so the remaining traffic comes out as 100 - 150 = -50. The whole numbers in balance, commission
// and score fields must come back as decimals, and "extra" must not come back at all.
json UserRecord() {
  return {{"id", "u-1"},
          {"email", "a@x"},
          {"is_active", true},
          {"my_invite_code", "INV"},
          {"balance", 12.5},
          {"commission", 0},
          {"token", "tunnel-tok"},
          {"total_traffic", 100},
          {"used_traffic", 150},
          {"speed_limit", 0},
          {"score", 3},
          {"extra", "dropped"}};
}

// The node counterpart of UserRecord: "hidden" has to vanish from the reply and the score 9 has to
// come back as 9.0.
json NodeRecord() {
  return {{"group_id", "g1"}, {"group_name", "香港"},   {"domain", "hk.test"},
          {"port", 443},      {"agent_protocol", "ws"}, {"area", "hk"},
          {"score", 9},       {"tags", {"a"}},          {"hidden", 1}};
}

// Output is captured from before the captcha request until login returns, so whatever the client
// prints in between can be searched for the password and the token.
TEST_F(CommandsTest, SignInStoresTheTokenAndOpensTheAccount) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto captcha = get_verification_code(backend);
  ASSERT_TRUE(captcha) << captcha.error();
  json c = json::parse(*captcha);
  // The id and image differ by run, so the expected text borrows them from the reply; what is
  // really tested is that there are exactly these three keys, in sorted compact form, with a
  // lifetime of 300.
  EXPECT_EQ(*captcha, json({{"captcha_id", c["captcha_id"]},
                            {"captcha_image", c["captcha_image"]},
                            {"expires_in", 300}})
                          .dump());
  EXPECT_TRUE(c["captcha_image"].get<std::string>().starts_with("data:image/"));

  LoginParams p{kUserEmail, kUserPassword, c["captcha_id"], kCaptchaCode};
  auto reply = login(backend, p);
  // Capturing ends before the assertions that follow, so their failure messages reach the console
  // again.
  const std::string out =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error();
  // Pins the whole params object, so a missing or an additional login field fails here.
  EXPECT_EQ(SentParamsText(), json({{"captcha_code", kCaptchaCode},
                                    {"captcha_id", c["captcha_id"]},
                                    {"email", kUserEmail},
                                    {"password", kUserPassword}})
                                  .dump());
  json r = json::parse(*reply);
  const std::string token = r["token"];
  // Login itself has to store the token; nothing in this test sets it by hand.
  EXPECT_EQ(StoredToken(), token);
  // The token and the user id are not known beforehand, so the text is checked in two pieces
  // around them. Together they still fix the key order expires_in, success, token, user.
  EXPECT_TRUE(reply->starts_with(R"({"expires_in":86400,"success":true,"token":")")) << *reply;
  EXPECT_NE(reply->find(R"("user":{"balance":0.0,"email":"alice@zarvik.test","id":")"),
            std::string::npos)
      << *reply;
  // Nothing secret reaches the console.
  EXPECT_EQ(out.find(kUserPassword), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);

  auto user = get_user_info(backend, std::nullopt);
  ASSERT_TRUE(user) << user.error();
  // No token is passed to get_user_info, so the header can only come from the one login stored.
  EXPECT_EQ(LastRequest()["authorization"], "Bearer " + token);
  json u = json::parse(*user);
  EXPECT_EQ(u["email"], kUserEmail);
  // Remaining is total minus used, so the two are equal only because this account has used nothing
  // yet.
  EXPECT_EQ(u["remaining_traffic"], u["total_traffic"].get<std::int64_t>());
  // Twelve fields come from the backend's record and remaining_traffic is computed, which makes
  // 13; expire_at counts even when it is null.
  EXPECT_EQ(u.size(), 13u);
}

// An RPC error leaves login without a result, so the step that stores a token is skipped. Compare
// the refusal_with_token case below, where the refusal arrives as a readable result and its token
// is stored.
TEST_F(CommandsTest, RefusedSignInKeepsTheStoredToken) {
  backend.unguarded().set_jwt("earlier");
  auto captcha = json::parse(*get_verification_code(backend));
  auto reply = login(backend, {kUserEmail, "wrong", captcha["captcha_id"], kCaptchaCode});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "登录失败: RPC error: 邮箱或密码错误");
  EXPECT_EQ(StoredToken(), "earlier");
}

// One row for the login, user and node suites. For login, result is the entire answer; for the
// other two it is a patch on a complete record. Only the login suite reads stored, so the others
// leave it null.
struct ResultCase {
  const char* name;
  const char* result;            // what the backend answers
  const char* reply;             // the command's reply, or its failure text
  const char* stored = nullptr;  // the token stored afterwards
};

class LoginResults : public CommandsTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(LoginResults, ReplyAndStoredToken) {
  // A token is in place beforehand so that "left alone" can be told apart from "replaced" and from
  // "cleared".
  backend.unguarded().set_jwt("earlier");
  ScriptResult("molvane.login", json::parse(GetParam().result));
  auto r = login(backend, {"e", "p", "i", "c"});
  // Compares the reply or the failure text with one expected string. A row cannot pass with the
  // wrong outcome, since failure texts begin with the command's phrase and replies with JSON.
  EXPECT_EQ(r ? *r : r.error(), GetParam().reply);
  EXPECT_EQ(StoredToken(), GetParam().stored);
}

// The rows fix three rules. An absent token, user or my_invite_code is written as null, and the
// balance 100 becomes 100.0. A token is stored whatever success says, so t2 replaces "earlier". A
// result that cannot be read, such as one without expires_in or with a numeric id, fails as a
// whole and leaves "earlier" stored, even if it held a token like t4.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginResults,
    ::testing::Values(
        ResultCase{"success_without_token", R"({"success":true,"expires_in":60})",
                   R"({"expires_in":60,"success":true,"token":null,"user":null})", "earlier"},
        ResultCase{"refusal_with_token", R"({"success":false,"token":"t2","expires_in":0})",
                   R"({"expires_in":0,"success":false,"token":"t2","user":null})", "t2"},
        ResultCase{
            "user_written_back",
            R"({"success":true,"token":"t3","expires_in":1,"user":)"
            R"({"id":"u","email":"e","balance":100,"is_active":true,"x":1}})",
            R"({"expires_in":1,"success":true,"token":"t3","user":)"
            R"({"balance":100.0,"email":"e","id":"u","is_active":true,"my_invite_code":null}})",
            "t3"},
        ResultCase{"no_expires_in", R"({"success":false,"token":"t4"})",
                   "登录失败: Failed to parse login response: missing field `expires_in`",
                   "earlier"},
        ResultCase{
            "numeric_user_id",
            R"({"success":true,"expires_in":1,"user":{"id":1,"email":"e","balance":1,"is_active":true}})",
            "登录失败: Failed to parse login response: invalid type: integer `1`, expected a "
            "string",
            "earlier"},
        ResultCase{
            "not_a_record", R"("ok")",
            R"(登录失败: Failed to parse login response: invalid type: string "ok", expected struct LoginResponse)",
            "earlier"}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the whole path in the order the backend needs: captcha, mailed code, registration, then a
// login with the new password.
TEST_F(CommandsTest, RegistersWithTheMailedCode) {
  // A fresh id in the address keeps this account from clashing with one registered by an earlier
  // run of the test.
  const std::string email = "bob-" + NewRequestId() + "@zarvik.test";
  auto captcha = json::parse(*get_verification_code(backend));
  auto mailed = send_email_verification(backend, {email, captcha["captcha_id"], kCaptchaCode});
  ASSERT_TRUE(mailed) << mailed.error();
  EXPECT_EQ(*mailed, R"({"expires_in":600,"message":"验证码已发送","success":true})");
  EXPECT_EQ(SentParamsText(), json({{"captcha_code", kCaptchaCode},
                                    {"captcha_id", captcha["captcha_id"]},
                                    {"email", email}})
                                  .dump());
  // The code is read from the stub's state, keyed by address, in place of opening a mail.
  const std::string code = stub.Control("stub.state")["email_codes"][email];

  auto reply = register_user(backend, {email, "s3cret", code, std::nullopt});
  ASSERT_TRUE(reply) << reply.error();
  // The invite code given as none must leave no key behind, not even a null one.
  EXPECT_EQ(SentParamsText(),
            json({{"email", email}, {"password", "s3cret"}, {"verify_code", code}}).dump());
  json r = json::parse(*reply);
  EXPECT_TRUE(
      reply->starts_with(R"({"expires_in":86400,"message":"注册成功","success":true,"token":")"));
  EXPECT_EQ(StoredToken(), r["token"]);
  EXPECT_EQ(r["user"]["email"], email);

  // The new account signs in.
  auto again = json::parse(*get_verification_code(backend));
  // Uses a newly fetched captcha, because the first one already served the mail request.
  EXPECT_TRUE(login(backend, {email, "s3cret", again["captcha_id"], kCaptchaCode}));
}

TEST_F(CommandsTest, RegisterSendsTheInviteCodeOnlyWhenGiven) {
  const json result = {{"success", true}, {"message", "ok"}, {"expires_in", 1}};
  // An empty invite code still counts as given: "" is sent as a fourth param, while none leaves
  // three.
  for (auto invite : {std::optional<std::string>(""), std::optional<std::string>("FRIEND"),
                      std::optional<std::string>()}) {
    ScriptResult("molvane.register", result);
    auto r = register_user(backend, {"e", "p", "v", invite});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"expires_in":1,"message":"ok","success":true,"token":null,"user":null})");
    json sent = SentParams();
    if (invite)
      EXPECT_EQ(sent["invite_code"], *invite);
    else
      EXPECT_FALSE(sent.contains("invite_code"));
    EXPECT_EQ(sent.size(), invite ? 4u : 3u);
  }
  // The message is required even in a refusal, so its absence is a parse failure rather than a
  // reply with null.
  ScriptResult("molvane.register", {{"success", false}, {"expires_in", 1}});
  EXPECT_EQ(register_user(backend, {"e", "p", "v", {}}).error(),
            "注册失败: Failed to parse register response: missing field `message`");
}

// "success": false is still a well-formed result and comes back as a reply for the caller to
// inspect. Only an RPC error or a result of the wrong shape turns into failure text.
TEST_F(CommandsTest, EmailVerificationRefusalIsStillAReply) {
  ScriptResult("molvane.verification_email",
               {{"success", false}, {"message", "请稍后再试"}, {"expires_in", 60}});
  auto r = send_email_verification(backend, {"e", "i", "c"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"expires_in":60,"message":"请稍后再试","success":false})");

  // Types are not coerced: the string "yes" is refused where a boolean belongs.
  ScriptResult("molvane.verification_email",
               {{"success", "yes"}, {"message", "m"}, {"expires_in", 1}});
  EXPECT_EQ(
      send_email_verification(backend, {"e", "i", "c"}).error(),
      R"(发送邮箱验证码失败: Failed to parse email verification response: invalid type: string "yes", expected a boolean)");

  // Nothing is scripted for this call, so the stub checks the captcha id itself and answers with
  // an RPC error, which gets the "RPC error: " prefix behind the phrase.
  auto captcha_fail = send_email_verification(backend, {"e", "no-such-captcha", "c"});
  EXPECT_EQ(captcha_fail.error(), "发送邮箱验证码失败: RPC error: 图形验证码错误");
  ScriptResult("molvane.verification_code", {{"captcha_id", "i"}, {"expires_in", 1}});
  EXPECT_EQ(get_verification_code(backend).error(),
            "获取验证码失败: Failed to parse verification code response: missing field "
            "`captcha_image`");
}

class UserInfoResults : public CommandsTest, public ::testing::WithParamInterface<ResultCase> {};

// Each row patches UserRecord, so it names just the fields that matter to it.
TEST_P(UserInfoResults, Reply) {
  json result = UserRecord();
  json patch = json::parse(GetParam().result);
  for (auto& [k, v] : patch.items()) {
    // The marker removes the key, whereas a JSON null in the patch sets it to null. The two must
    // stay distinct because the parser can treat a missing field and a null one differently.
    if (v.is_string() && v == "<absent>")
      result.erase(k);
    else
      result[k] = v;
  }
  ScriptResult("molvane.get_user_basic_info", result);
  auto r = get_user_info(backend, std::nullopt);
  EXPECT_EQ(r ? *r : r.error(), GetParam().reply);
}

// The remaining traffic wraps at 64 bits instead of failing: the lowest value minus 1 gives
// 9223372036854775807, and the highest minus -1 gives -9223372036854775808. A missing expire_at
// and a null one both print as null, but my_invite_code must be present here, unlike in the login
// reply. The speed limit has to fit 32 bits, so 2147483648 is one too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserInfoResults,
    ::testing::Values(
        ResultCase{
            "negative_remaining", "{}",
            R"({"balance":12.5,"commission":0.0,"email":"a@x","expire_at":null,"id":"u-1",)"
            R"("is_active":true,"my_invite_code":"INV","remaining_traffic":-50,"score":3.0,)"
            R"("speed_limit":0,"token":"tunnel-tok","total_traffic":100,"used_traffic":150})"},
        ResultCase{
            "wraps_at_the_bottom",
            R"({"total_traffic":-9223372036854775808,"used_traffic":1,"expire_at":"2030-01-01"})",
            R"({"balance":12.5,"commission":0.0,"email":"a@x","expire_at":"2030-01-01","id":"u-1",)"
            R"("is_active":true,"my_invite_code":"INV","remaining_traffic":9223372036854775807,)"
            R"("score":3.0,"speed_limit":0,"token":"tunnel-tok",)"
            R"("total_traffic":-9223372036854775808,"used_traffic":1})"},
        ResultCase{
            "wraps_at_the_top",
            R"({"total_traffic":9223372036854775807,"used_traffic":-1,"balance":5,"expire_at":null})",
            R"({"balance":5.0,"commission":0.0,"email":"a@x","expire_at":null,"id":"u-1",)"
            R"("is_active":true,"my_invite_code":"INV","remaining_traffic":-9223372036854775808,)"
            R"("score":3.0,"speed_limit":0,"token":"tunnel-tok",)"
            R"("total_traffic":9223372036854775807,"used_traffic":-1})"},
        ResultCase{
            "no_invite_code", R"({"my_invite_code":"<absent>"})",
            "获取用户信息失败: Failed to parse user info response: missing field `my_invite_code`"},
        ResultCase{
            "numeric_id", R"({"id":42})",
            "获取用户信息失败: Failed to parse user info response: invalid type: integer `42`, "
            "expected a string"},
        ResultCase{"speed_limit_too_wide", R"({"speed_limit":2147483648})",
                   "获取用户信息失败: Failed to parse user info response: invalid value: integer "
                   "`2147483648`, expected i32"}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of calls matters: the first runs before any token exists and must send no header, the
// second brings "bogus", and the third shows that it was kept although the backend refused it.
TEST_F(CommandsTest, AuthMethodsWithoutAValidTokenAreUnauthorized) {
  EXPECT_EQ(get_user_info(backend, std::nullopt).error(), "获取用户信息失败: UNAUTHORIZED");
  EXPECT_TRUE(LastRequest()["authorization"].is_null());
  EXPECT_EQ(get_node_information(backend, std::nullopt, "bogus").error(),
            "获取节点信息失败: UNAUTHORIZED");
  EXPECT_EQ(LastRequest()["authorization"], "Bearer bogus");
  // The given token stays for the calls after it.
  EXPECT_EQ(get_all_nodes_information(backend, std::nullopt, std::nullopt).error(),
            "获取所有节点信息失败: UNAUTHORIZED");
  EXPECT_EQ(LastRequest()["authorization"], "Bearer bogus");
  EXPECT_EQ(StoredToken(), "bogus");
}

TEST_F(CommandsTest, NodeInformationForTheSignedInUser) {
  const std::string token = SignIn();
  // Clears what SignIn stored, so the next call can succeed only through the token passed as its
  // argument.
  backend.unguarded().set_jwt(std::nullopt);
  auto node = get_node_information(backend, std::nullopt, token);
  ASSERT_TRUE(node) << node.error();
  // No area means no key at all, so the params are an empty object rather than {"area":null}.
  EXPECT_EQ(SentParamsText(), "{}");
  EXPECT_EQ(*node,
            R"({"agent_protocol":"ws","area":"hk","domain":"hk1.node.test","group_id":"g-hk-1",)"
            R"("group_name":"香港 01","port":443,"score":9.5,"tags":["流媒体","低延迟"]})");

  auto jp = get_node_information(backend, std::string("jp"), std::nullopt);
  ASSERT_TRUE(jp) << jp.error();
  EXPECT_EQ(SentParamsText(), R"({"area":"jp"})");
  EXPECT_EQ(LastRequest()["authorization"], "Bearer " + token);
  // A node without tags still carries an empty array, so readers of the reply need not handle a
  // missing key.
  EXPECT_EQ(json::parse(*jp)["tags"], json::array());

  auto all = get_all_nodes_information(backend, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  json nodes = json::parse(*all);
  // The backend wraps its list in a "nodes" field, but the command's reply is the bare array.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["group_id"], "g-hk-1");
  EXPECT_EQ(nodes[2]["group_id"], "g-us-1");
  EXPECT_EQ(nodes[2]["score"].dump(), "7.25");

  // An empty area is sent as given and not folded into "none".
  auto none = get_node_information(backend, std::string(""), std::nullopt);
  EXPECT_EQ(SentParamsText(), R"({"area":""})");
  ASSERT_TRUE(none) << none.error();  // an empty area means every area to the stand-in

  // The account is made active again right after the call and before the outcome is examined, so a
  // failing check cannot leave it disabled for later tests.
  stub.Control("stub.user", {{"email", kUserEmail}, {"is_active", false}});
  auto inactive = get_node_information(backend, std::nullopt, std::nullopt);
  stub.Control("stub.user", {{"email", kUserEmail}, {"is_active", true}});
  EXPECT_EQ(inactive.error(), "获取节点信息失败: RPC error: user_inactive: 账户未激活");
}

class NodeResults : public CommandsTest, public ::testing::WithParamInterface<ResultCase> {};

// Same patch scheme as the user suite, applied to NodeRecord.
TEST_P(NodeResults, Reply) {
  json result = NodeRecord();
  json patch = json::parse(GetParam().result);
  for (auto& [k, v] : patch.items()) {
    if (v.is_string() && v == "<absent>")
      result.erase(k);
    else
      result[k] = v;
  }
  ScriptResult("molvane.get_node_info", result);
  auto r = get_node_information(backend, std::nullopt, std::nullopt);
  EXPECT_EQ(r ? *r : r.error(), GetParam().reply);
}

// Tags may be missing, which gives [], but may not be null. The port is held to the 32-bit range
// only, not to valid port numbers: -1 passes and 2147483648 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeResults,
    ::testing::Values(
        ResultCase{"extra_keys_dropped", "{}",
                   R"({"agent_protocol":"ws","area":"hk","domain":"hk.test","group_id":"g1",)"
                   R"("group_name":"香港","port":443,"score":9.0,"tags":["a"]})"},
        ResultCase{"no_tags_negative_port", R"({"tags":"<absent>","port":-1})",
                   R"({"agent_protocol":"ws","area":"hk","domain":"hk.test","group_id":"g1",)"
                   R"("group_name":"香港","port":-1,"score":9.0,"tags":[]})"},
        ResultCase{"tags_null", R"({"tags":null})",
                   "获取节点信息失败: Failed to parse node info response: invalid type: null, "
                   "expected a sequence"},
        ResultCase{"port_too_wide", R"({"port":2147483648})",
                   "获取节点信息失败: Failed to parse node info response: invalid value: integer "
                   "`2147483648`, expected i32"},
        ResultCase{"no_domain", R"({"domain":"<absent>"})",
                   "获取节点信息失败: Failed to parse node info response: missing field `domain`"}),
    [](const auto& info) { return std::string(info.param.name); });

// The list is all or nothing: one bad node, here with a numeric group_id after a good one, fails
// the entire reply. "total" is not needed. A result without "nodes", including one that is no
// object, gets its own message, while a null "nodes" is a type error.
TEST_F(CommandsTest, NodeListShapes) {
  struct {
    json result;
    const char* reply;
  } cases[] = {
      {{{"nodes", json::array()}, {"total", 0}}, "[]"},
      {{{"nodes", json::array({NodeRecord()})}},
       R"([{"agent_protocol":"ws","area":"hk","domain":"hk.test","group_id":"g1",)"
       R"("group_name":"香港","port":443,"score":9.0,"tags":["a"]}])"},
      {{{"nodes", nullptr}},
       "获取所有节点信息失败: Failed to parse nodes info response: invalid type: null, expected a "
       "sequence"},
      {{{"nodes", json::array({NodeRecord(), {{"group_id", 1}}})}},
       "获取所有节点信息失败: Failed to parse nodes info response: invalid type: integer `1`, "
       "expected a string"},
      {json::object(), "获取所有节点信息失败: Missing 'nodes' field in response"},
      {json::array({json::array()}), "获取所有节点信息失败: Missing 'nodes' field in response"},
  };
  for (const auto& c : cases) {
    ScriptResult("molvane.get_nodes_info", c.result);
    auto r = get_all_nodes_information(backend, std::nullopt, std::nullopt);
    // The rows have no names, so the scripted result is printed to show which one failed.
    EXPECT_EQ(r ? *r : r.error(), c.reply) << c.result;
  }
}

// The version check goes out without the Authorization header even though the client holds a
// token.
TEST_F(CommandsTest, CheckVersionSendsWhatWasGivenAndNoToken) {
  backend.unguarded().set_jwt("held");
  auto r = check_version(backend, {"macos", "1.1.0", std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(SentParamsText(), R"({"current_version":"1.1.0","platform":"macos"})");
  EXPECT_TRUE(LastRequest()["authorization"].is_null());
  EXPECT_EQ(
      *r, R"({"current_version":"1.1.0","download_url":"https://www.zarvik.test/download/macos",)"
          R"("enable_purchase":true,"force_update":false,"latest_version":"1.2.0",)"
          R"("min_version":"1.0.0","needs_update":true,"platform":"macos",)"
          R"("release_notes":"- 修复若干问题\n- 提升连接稳定性","update_message":"新版本已发布"})");

  // The user id appears only when given, and as a number rather than as text.
  ASSERT_TRUE(check_version(backend, {"windows", "1.2.0", 42}));
  EXPECT_EQ(SentParamsText(), R"({"current_version":"1.2.0","platform":"windows","user_id":42})");

  // Sets a combination that contradicts itself, forced but not needed, to show that both flags are
  // passed through as the backend sent them and neither is derived from the other.
  json verdict = json::parse(*r);
  verdict["needs_update"] = false;
  verdict["force_update"] = true;
  ScriptResult("molvane.check_version", verdict);
  auto flags = check_version(backend, {"macos", "1.1.0", std::nullopt});
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_NE(flags->find(R"("force_update":true)"), std::string::npos);
  EXPECT_NE(flags->find(R"("needs_update":false)"), std::string::npos);

  // Covers both ways a required field can be unusable: enable_purchase is removed, release_notes
  // is set to null. Each must fail the reply instead of falling back to a default.
  for (const char* broken : {"enable_purchase", "release_notes"}) {
    json bad = verdict;
    if (std::string(broken) == "enable_purchase")
      bad.erase(broken);
    else
      bad[broken] = nullptr;
    ScriptResult("molvane.check_version", bad);
    auto e = check_version(backend, {"macos", "1.1.0", std::nullopt});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with("检查版本更新失败: Failed to parse check version response: "))
        << e.error();
  }
}

// No category asks for all entries and sends no key; a category is sent as given and the filtering
// is the backend's work.
TEST_F(CommandsTest, AppConfigByCategory) {
  auto all = get_app_config(backend, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(SentParamsText(), "{}");
  EXPECT_EQ(json::parse(*all)["configs"].size(), 2u);

  auto web = get_app_config(backend, std::string("webview"));
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ(SentParamsText(), R"({"category":"webview"})");
  EXPECT_EQ(*web,
            R"({"configs":[{"category":"webview","config_key":"app.webview.url",)"
            R"("config_value":"https://www.zarvik.test/user","description":"web user centre",)"
            R"("value_type":"string"}]})");

  // The unknown key "more" is dropped, and an empty list is a valid answer. Leaving out "configs"
  // altogether is a parse failure.
  ScriptResult("molvane.get_app_config", {{"configs", json::array()}, {"more", 1}});
  EXPECT_EQ(*get_app_config(backend, std::nullopt), R"({"configs":[]})");
  ScriptResult("molvane.get_app_config", json::object());
  EXPECT_EQ(get_app_config(backend, std::nullopt).error(),
            "获取应用配置失败: Failed to parse app config response: missing field `configs`");
  // The innermost braces form one object and the pair around it an array of one, so the error
  // comes from an entry inside the list and not from the list itself.
  ScriptResult(
      "molvane.get_app_config",
      {{"configs",
        {{{"config_key", "k"}, {"config_value", "v"}, {"value_type", "t"}, {"category", "c"}}}}});
  EXPECT_EQ(get_app_config(backend, std::nullopt).error(),
            "获取应用配置失败: Failed to parse app config response: missing field `description`");
}

// The reply text is the same for setting and clearing, so only the stored token tells the two
// apart.
TEST_F(CommandsTest, SetJwtTokenReplacesAndClears) {
  EXPECT_EQ(*set_jwt_token(backend, "abc"), "JWT token set");
  EXPECT_EQ(StoredToken(), "abc");
  EXPECT_EQ(*set_jwt_token(backend, std::nullopt), "JWT token set");
  EXPECT_EQ(StoredToken(), std::nullopt);
}

// Commands waiting for the client are let in one at a time, in the order they
// arrived; the stand-in sees no two requests at once.
TEST_F(CommandsTest, BackendCallsRunOneAtATimeInArrivalOrder) {
  // The delay keeps the first request in progress long enough for three more commands to line up
  // behind it.
  stub.Script("molvane.check_version", "slow", {{"delay", 0.3}});
  std::vector<std::thread> threads;
  threads.emplace_back([&] { (void)check_version(backend, {"macos", "1.0.0", std::nullopt}); });
  // Wait until the slow call is at the stand-in, holding the lock.
  for (int i = 0; i < 500 && stub.Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends after at most 500 × 5 ms, about 2.5 s. Exactly one recorded request means
  // the slow call has arrived and nothing else has been let through.
  ASSERT_EQ(stub.Requests().size(), 1u);

  // Each next command is started only once the one before it is waiting.
  auto queue = [&](std::function<void()> fn) {
    // The count is taken before the thread starts; read afterwards, it might already include the
    // new command and the wait would run to its limit of about 1 s.
    const auto before = backend.queued();
    threads.emplace_back(std::move(fn));
    for (int i = 0; i < 1000 && backend.queued() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Written on a queued thread and read only after join(), which orders the two accesses, so no
  // atomic is needed.
  bool slow_call_was_over = false;
  // Setting a token sends no request and leaves no trace at the stub. Its place in the queue is
  // shown by finding request 0 finished once it returns, and by the "Bearer late" header of the
  // next command.
  queue([&] {
    (void)set_jwt_token(backend, "late");
    slow_call_was_over = stub.Requests()[0].contains("finished");
  });
  queue([&] { (void)get_user_info(backend, std::nullopt); });
  queue([&] { (void)get_app_config(backend, std::nullopt); });
  for (auto& t : threads) t.join();

  EXPECT_TRUE(slow_call_was_over);
  json requests = stub.Requests();
  // Four commands but three requests, since the token change never goes to the backend.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["method"], "molvane.get_user_basic_info");
  EXPECT_EQ(requests[1]["authorization"], "Bearer late");
  EXPECT_EQ(requests[2]["method"], "molvane.get_app_config");
  // Each request must have ended before the next began, which rules out overlap between neighbours
  // in the record.
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_LE(requests[i - 1]["finished"].get<double>(), requests[i]["started"].get<double>());
  EXPECT_EQ(stub.Control("stub.stats")["max_in_flight"], 1);
}

// Arrival order is left open here; six threads start freely, and only mutual exclusion is checked.
TEST_F(CommandsTest, ManyCommandsAtOnceNeverOverlap) {
  // One delay per expected request, for whichever method comes, so that requests sent side by side
  // would very likely be seen together.
  for (int i = 0; i < 6; ++i) stub.Script("*", "slow", {{"delay", 0.02}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // Alternates two commands, three calls each, so the lock is shown to cover different
      // commands and not just repeats of one.
      if (i % 2)
        (void)get_app_config(backend, std::nullopt);
      else
        (void)get_node_information(backend, std::nullopt, "tok");
    });
  for (auto& t : threads) t.join();
  // The request count matters as much as the maximum: a command that gave up without sending would
  // also avoid overlap, but would leave fewer than 6.
  EXPECT_EQ(stub.Control("stub.stats"), json({{"max_in_flight", 1}, {"requests", 6}}));
}

TEST(BackendSingleton, OneClientForTheProcessOnTheConfiguredUrl) {
  StubServer& stub = StubServer::Get();
  // The variable has to be set before the first JSONRPC_CLIENT() call in the process, because the
  // client keeps the URL it was made with. The tests above use the fixture's own client, so they
  // do not create it early.
  setenv(kBackendUrlEnv, stub.base_url().c_str(), 1);
  GuardedClient& first = JSONRPC_CLIENT();
  unsetenv(kBackendUrlEnv);
  // The variable is already gone at this second call, so getting the same object with the stub's
  // URL shows that nothing is read again.
  EXPECT_EQ(&first, &JSONRPC_CLIENT());
  EXPECT_EQ(first.unguarded().url(), stub.base_url() + "/api/rpc");
  // The process client trusts only the system store, which does not hold
  // the test CA.
  auto r = get_app_config(std::nullopt);
  // The TLS handshake fails before any reply exists, so the cause is a network error rather than
  // an RPC one. It also shows that the overload without a client really uses the process client.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("获取应用配置失败: Network error: ")) << r.error();
}

}  // namespace
}  // namespace zarvik
