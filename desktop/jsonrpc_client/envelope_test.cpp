// The request envelope, the reply envelope and the error mapping, without a
// server.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "jsonrpc_client/jsonrpc_client.hpp"

namespace zarvik {
namespace {

using nlohmann::json;

// The envelope's own keys come in the order jsonrpc, method, params, id, which is not
// alphabetical, while the keys inside params are sorted: password is given first and ends up last.
// Text outside ASCII stays unescaped.
TEST(RequestEnvelope, CompactInFixedKeyOrder) {
  json params = {{"password", "p"}, {"email", "名@x"}, {"captcha_id", "i"}};
  EXPECT_EQ(RequestEnvelope("molvane.login", params, "0b6f6c2e-7d3c-4c9a-9d57-2a1c5f3e8b10"),
            R"({"jsonrpc":"2.0","method":"molvane.login",)"
            R"("params":{"captcha_id":"i","email":"名@x","password":"p"},)"
            R"("id":"0b6f6c2e-7d3c-4c9a-9d57-2a1c5f3e8b10"})");
  // Empty params are still written, as {}, and not left out.
  EXPECT_EQ(RequestEnvelope("m", json::object(), "x"),
            R"({"jsonrpc":"2.0","method":"m","params":{},"id":"x"})");
}

TEST(RequestId, FreshLowerCaseVersion4) {
  // The fixed 4 is the UUID version digit, and 8, 9, a or b is the variant digit. Upper-case hex
  // does not match.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewRequestId();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so any id made twice would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

struct ErrorCase {
  int code;
  const char* message;
  const char* text;
};

class ErrorMapping : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorMapping, Text) {
  EXPECT_EQ(ErrorText(JsonRpcError{GetParam().code, GetParam().message}), GetParam().text);
}

// Code 401 is enough whatever the message says. Otherwise the message decides: "unauthorized"
// counts anywhere in it and in any case, as does "authorization header required", but
// "authorization required" alone does not. Codes are compared as whole numbers, so 4010 is an
// ordinary error and keeps its message behind "RPC error: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorMapping,
    ::testing::Values(
        ErrorCase{-32001, "Unauthorized: token expired", "UNAUTHORIZED"},
        ErrorCase{0, "user is UNAUTHORIZED", "UNAUTHORIZED"},
        ErrorCase{-1, "uNaUtHoRiZeD", "UNAUTHORIZED"},
        ErrorCase{-32000, "Authorization Header Required", "UNAUTHORIZED"},
        ErrorCase{401, "whatever", "UNAUTHORIZED"},
        ErrorCase{403, "Forbidden", "RPC error: Forbidden"},
        ErrorCase{-32000, "authorization required", "RPC error: authorization required"},
        ErrorCase{-32020, "user_inactive: 账户未激活", "RPC error: user_inactive: 账户未激活"},
        ErrorCase{4010, "Bad Captcha", "RPC error: Bad Captcha"}));

struct ParseCase {
  const char* name;
  const char* body;
  const char* error;  // empty: reads
};

class ReplyEnvelope : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReplyEnvelope, Parses) {
  auto r = ParseResponse(GetParam().body);
  // An empty expectation means the body must parse. Otherwise just a part of the error is looked
  // for, so the surrounding wording is left open.
  if (*GetParam().error == '\0') {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(GetParam().error), std::string::npos) << r.error();
  }
}

// The envelope may also be an array of exactly four elements in the order jsonrpc, id, result,
// error; three are refused. Repeated keys are an error in the envelope and in the error object,
// but not inside result, which is free-form. Error codes must be whole numbers within 32 bits, so
// 1.5 and 2147483648 both fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyEnvelope,
    ::testing::Values(
        ParseCase{"result", R"({"jsonrpc":"2.0","id":"a","result":{"x":1}})", ""},
        ParseCase{"whitespace_around", " \n{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":1}\r\n ",
                  ""},
        ParseCase{"array_form", R"(["2.0","a",null,{"code":1,"message":"m"}])", ""},
        ParseCase{"empty", "", "unexpected end of input"},
        ParseCase{"html", "<html></html>", "syntax error"},
        ParseCase{"trailing", R"({"jsonrpc":"2.0","id":"a","result":1} x)", "syntax error"},
        ParseCase{"numeric_id", R"({"jsonrpc":"2.0","id":1,"result":1})",
                  "invalid type: integer `1`, expected a string"},
        ParseCase{"no_jsonrpc", R"({"id":"a","result":1})", "missing field `jsonrpc`"},
        ParseCase{"fraction_code",
                  R"({"jsonrpc":"2.0","id":"a","error":{"code":1.5,"message":"m"}})",
                  "invalid type: floating point `1.5`, expected i32"},
        ParseCase{"wide_code",
                  R"({"jsonrpc":"2.0","id":"a","error":{"code":2147483648,"message":"m"}})",
                  "invalid value: integer `2147483648`, expected i32"},
        ParseCase{"error_without_message", R"({"jsonrpc":"2.0","id":"a","error":{"code":1}})",
                  "missing field `message`"},
        ParseCase{"duplicate_envelope_key", R"({"jsonrpc":"2.0","id":"a","id":"b","result":1})",
                  "duplicate field `id`"},
        ParseCase{"duplicate_error_key",
                  R"({"jsonrpc":"2.0","id":"a","error":{"code":1,"message":"a","message":"b"}})",
                  "duplicate field `message`"},
        ParseCase{"duplicate_inside_result_is_fine",
                  R"({"jsonrpc":"2.0","id":"a","result":{"k":1,"k":2}})", ""},
        ParseCase{"short_array", R"(["2.0","a",null])",
                  "invalid length 3, expected struct JsonRpcResponse with 4 elements"},
        ParseCase{"not_a_record", R"("2.0")", "expected struct JsonRpcResponse"}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds to the table above which value survives a repeated key: the last one, 2.
TEST(ReplyEnvelope, LaterDuplicateInsideResultWins) {
  auto r = ParseResponse(R"({"jsonrpc":"2.0","id":"a","result":{"k":1,"k":2}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r->result)["k"], 2);
}

// The subtraction must wrap as two's complement, because overflow of signed integers is undefined
// in C++. A negative difference is kept and not cut off at 0.
TEST(RemainingTraffic, WrapsInsteadOfOverflowing) {
  EXPECT_EQ(RemainingTraffic(100, 150), -50);
  EXPECT_EQ(RemainingTraffic(INT64_MAX, -1), INT64_MIN);
  EXPECT_EQ(RemainingTraffic(INT64_MIN, 1), INT64_MAX);
  EXPECT_EQ(RemainingTraffic(INT64_MIN, INT64_MIN), 0);
}

TEST(ReplyText, CompactSortedUtf8WithDecimalPoint) {
  // The balance is given as the integer 100 to show that it prints as 100.0, and the absent invite
  // code prints as null instead of being dropped.
  UserInfo u{"u1", "名@x", 100, true, std::nullopt};
  EXPECT_EQ(ReplyText(ToJson(u)),
            R"({"balance":100.0,"email":"名@x","id":"u1","is_active":true,"my_invite_code":null})");
}

// An empty variable counts as unset, so both fall back to the built-in URL. The variable is
// removed at the start and the end, because the environment is shared by all tests in the process.
TEST(BackendBaseUrl, EnvironmentOverridesTheBuiltInUrl) {
  unsetenv(kBackendUrlEnv);
  EXPECT_EQ(BackendBaseUrl(), kDefaultBackendUrl);
  setenv(kBackendUrlEnv, "https://127.0.0.1:1", 1);
  EXPECT_EQ(BackendBaseUrl(), "https://127.0.0.1:1");
  setenv(kBackendUrlEnv, "", 1);
  EXPECT_EQ(BackendBaseUrl(), kDefaultBackendUrl);
  unsetenv(kBackendUrlEnv);
}

}  // namespace
}  // namespace zarvik
