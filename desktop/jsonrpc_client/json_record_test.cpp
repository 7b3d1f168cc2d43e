// The strict record reader, driven through the records it reads.
#include "lib/json_record.hpp"

#include <gtest/gtest.h>

#include "jsonrpc_client/params.hpp"
#include "jsonrpc_client/records.hpp"

namespace zarvik {
namespace {

using json_record::Json;

// One table row. Rows are built from string literals, so the raw pointers stay valid until the
// tests run. GoogleTest appends `name` to the test's name, so it must be unique within its table
// and hold nothing but letters, digits and underscores.
struct Case {
  const char* name;
  const char* input;
  const char* error;  // empty: reads
};

// Folds both outcomes into one string, so a single comparison covers a row that reads and a row
// that fails. The text must be well-formed JSON: `Json::parse` throws before the reader runs, and
// that would surface as an exception instead of an error text. Field values are not compared here.
template <class T>
std::string ReadError(const char* input) {
  auto r = json_record::Read<T>(Json::parse(input));
  return r ? "" : r.error();
}

// Carries no state. Each record type has its own fixture because the test body names the type to
// read, while the rows supply nothing but text.
class LoginParamsTable : public ::testing::TestWithParam<Case> {};

TEST_P(LoginParamsTable, Reads) {
  EXPECT_EQ(ReadError<LoginParams>(GetParam().input), GetParam().error);
}

// The object rows fix the order of checks: `{"password":true}` lacks three fields, yet the wrong
// type is what gets reported. With a repeated `email`, parsing has already dropped the 5, so the
// reader sees just "a". The array rows fill fields by position (email, password, captcha_id,
// captcha_code), so reordering the record's fields changes what they mean. Three elements and five
// elements are both refused, with different wording.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginParamsTable,
    ::testing::Values(
        Case{"object", R"({"email":"a","password":"p","captcha_id":"i","captcha_code":"c"})", ""},
        Case{"unknown_keys_skipped",
             R"({"email":"a","password":"p","captcha_id":"i","captcha_code":"c","x":1})", ""},
        Case{"later_duplicate_wins",
             R"({"email":5,"email":"a","password":"p","captcha_id":"i","captcha_code":"c"})", ""},
        Case{"missing_field", R"({"email":"a","captcha_id":"i","captcha_code":"c"})",
             "missing field `password`"},
        Case{"keys_are_case_sensitive",
             R"({"Email":"a","password":"p","captcha_id":"i","captcha_code":"c"})",
             "missing field `email`"},
        Case{"integer_for_text",
             R"({"email":5,"password":"p","captcha_id":"i","captcha_code":"c"})",
             "invalid type: integer `5`, expected a string"},
        Case{"null_for_required_text",
             R"({"email":"a","password":null,"captcha_id":"i","captcha_code":"c"})",
             "invalid type: null, expected a string"},
        Case{"wrong_type_beats_missing", R"({"password":true})",
             "invalid type: boolean `true`, expected a string"},
        Case{"array_form", R"(["a","p","i","c"])", ""},
        Case{"array_too_short", R"(["a","p","i"])",
             "invalid length 3, expected struct LoginParams with 4 elements"},
        Case{"array_too_long", R"(["a","p","i","c","x"])",
             "invalid length 5, expected fewer elements in array"},
        Case{"array_wrong_element", R"(["a",1,"i","c"])",
             "invalid type: integer `1`, expected a string"},
        Case{"text_instead_of_record", R"("alice")",
             R"(invalid type: string "alice", expected struct LoginParams)"},
        Case{"null_instead_of_record", "null", "invalid type: null, expected struct LoginParams"}),
    [](const auto& info) { return std::string(info.param.name); });

class RegisterParamsTable : public ::testing::TestWithParam<Case> {};

TEST_P(RegisterParamsTable, Reads) {
  EXPECT_EQ(ReadError<RegisterParams>(GetParam().input), GetParam().error);
}

// In the object form an invite code may be absent or null, but 7 is still a type error. The array
// form is stricter: the optional slot has to be present, so `["a","p","v",null]` reads while
// `["a","p","v"]` fails with length 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterParamsTable,
    ::testing::Values(
        Case{"without_invite", R"({"email":"a","password":"p","verify_code":"v"})", ""},
        Case{"invite_null", R"({"email":"a","password":"p","verify_code":"v","invite_code":null})",
             ""},
        Case{"invite_wrong_type",
             R"({"email":"a","password":"p","verify_code":"v","invite_code":7})",
             "invalid type: integer `7`, expected a string"},
        Case{"array_with_null_last", R"(["a","p","v",null])", ""},
        Case{"array_without_optional_last", R"(["a","p","v"])",
             "invalid length 3, expected struct RegisterParams with 4 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

class NumberTable : public ::testing::TestWithParam<Case> {};

// Integer widths and floating point, through the node record.
TEST_P(NumberTable, Reads) {
  // The fixed members end in a comma and the closing brace is added last, so a row gives bare
  // members such as `"port":1,"score":1`, without braces or a leading comma. A row must supply
  // both `port` and `score` if it is meant to test something other than a missing field.
  std::string input = std::string(R"({"group_id":"g","group_name":"n","domain":"d",)") +
                      R"("agent_protocol":"ws","area":"hk",)" + GetParam().input + "}";
  EXPECT_EQ(ReadError<NodeInfoResponse>(input.c_str()), GetParam().error);
}

// Out of range and wrong kind are separate errors: 2147483648 is an invalid value for i32, whereas
// 443.0 is an invalid type, although it is a whole number. `score` takes integers too, even
// 18446744073709551615, which a double can hold only rounded. `tags` may be left out but not null,
// so it behaves as a list with a default, not as an optional.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberTable,
    ::testing::Values(Case{"i32_max", R"("port":2147483647,"score":1)", ""},
                      Case{"i32_min", R"("port":-2147483648,"score":1)", ""},
                      Case{"i32_above", R"("port":2147483648,"score":1)",
                           "invalid value: integer `2147483648`, expected i32"},
                      Case{"i32_below", R"("port":-2147483649,"score":1)",
                           "invalid value: integer `-2147483649`, expected i32"},
                      Case{"i32_fraction", R"("port":1.5,"score":1)",
                           "invalid type: floating point `1.5`, expected i32"},
                      Case{"i32_integral_float", R"("port":443.0,"score":1)",
                           "invalid type: floating point `443.0`, expected i32"},
                      Case{"i32_text", R"("port":"443","score":1)",
                           R"(invalid type: string "443", expected i32)"},
                      Case{"f64_fraction", R"("port":1,"score":9.5)", ""},
                      Case{"f64_huge_integer", R"("port":1,"score":18446744073709551615)", ""},
                      Case{"f64_text", R"("port":1,"score":"9")",
                           R"(invalid type: string "9", expected f64)"},
                      Case{"tags_absent", R"("port":1,"score":1)", ""},
                      Case{"tags_null", R"("port":1,"score":1,"tags":null)",
                           "invalid type: null, expected a sequence"},
                      Case{"tags_wrong_element", R"("port":1,"score":1,"tags":["a",2])",
                           "invalid type: integer `2`, expected a string"},
                      Case{"tags_map", R"("port":1,"score":1,"tags":{})",
                           "invalid type: map, expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

class UserRecordTable : public ::testing::TestWithParam<Case> {};

TEST_P(UserRecordTable, Reads) {
  EXPECT_EQ(ReadError<UserBasicInfoResponse>(GetParam().input), GetParam().error);
}

// These are macros because adjacent literals join at compile time, which gives `Case` a pointer
// that stays valid. This part ends in a comma and the next one does not, so rows open the brace
// themselves and continue with a leading comma.
#define USER_HEAD R"("id":"u1","email":"e","is_active":true,"my_invite_code":"c","balance":1,)"
#define USER_MID R"("commission":0,"token":"t","speed_limit":0,"score":0)"

// Both ends of the i64 range read, and one above the maximum is refused instead of wrapping to a
// negative number. In the array form the trailing expiry may be left out, unlike the invite code
// of `RegisterParams`: 12 and 11 elements read, 10 do not, and the message still names 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserRecordTable,
    ::testing::Values(
        Case{"i64_max",
             "{" USER_HEAD USER_MID
             R"(,"total_traffic":9223372036854775807,"used_traffic":-9223372036854775808})",
             ""},
        Case{"i64_above",
             "{" USER_HEAD USER_MID R"(,"total_traffic":9223372036854775808,"used_traffic":0})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"expire_at_null",
             "{" USER_HEAD USER_MID R"(,"total_traffic":1,"used_traffic":0,"expire_at":null})", ""},
        Case{"numeric_id",
             R"({"id":7,"email":"e","is_active":true,"my_invite_code":"c","balance":1,)" USER_MID
             R"(,"total_traffic":1,"used_traffic":0})",
             "invalid type: integer `7`, expected a string"},
        Case{"array_without_expiry", R"(["u","e",true,"c",1,0,"t",1,0,0,0])", ""},
        Case{"array_with_expiry", R"(["u","e",true,"c",1,0,"t",1,0,0,0,"2030"])", ""},
        Case{"array_short", R"(["u","e",true,"c",1,0,"t",1,0,0])",
             "invalid length 10, expected struct UserBasicInfoResponse with 12 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers a record inside an optional field. The absent `token` and `my_invite_code` come back
// empty, and the integer 100 arrives as the double 100.0.
TEST(RecordReader, NestedRecordAndOptionalRecord) {
  auto r = json_record::Read<LoginResponse>(Json::parse(
      R"({"success":true,"user":{"id":"u","email":"e","balance":100,"is_active":false},"expires_in":5})"));
  // The assertions that stop the test come before the dereferences that rely on them.
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->token);
  ASSERT_TRUE(r->user);
  EXPECT_EQ(r->user->balance, 100.0);
  EXPECT_FALSE(r->user->my_invite_code);

  // A bad value in the nested slot is reported against the inner record's name, not the outer
  // one's.
  EXPECT_EQ(ReadError<LoginResponse>(R"({"success":true,"user":"u","expires_in":5})"),
            R"(invalid type: string "u", expected struct UserInfo)");
  // `user` may be missing without complaint, but `expires_in` is required even when `success` is
  // false.
  EXPECT_EQ(ReadError<LoginResponse>(R"({"success":false,"token":"t"})"),
            "missing field `expires_in`");
}

// The lowest i64 must survive unchanged through the optional field, and 4.2 must be refused, not
// truncated to 4.
TEST(RecordReader, OptionalIntegerTakesTheWholeI64Range) {
  auto r = json_record::Read<CheckVersionParams>(
      Json::parse(R"({"platform":"p","current_version":"1","user_id":-9223372036854775808})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->user_id, INT64_MIN);
  EXPECT_EQ(
      ReadError<CheckVersionParams>(R"({"platform":"p","current_version":"1","user_id":4.2})"),
      "invalid type: floating point `4.2`, expected i64");
}

}  // namespace
}  // namespace zarvik
