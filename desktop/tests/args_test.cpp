/*
 * Pins how command arguments are read from a JSON payload and the exact failure texts a caller
 * gets back. Args looks a key up and Decoder converts the value; a conversion failure is then
 * prefixed with the argument and command names. Required and Optional differ only when the key is
 * missing or null, which fails the first and gives an empty optional from the second.
 */
#include <gtest/gtest.h>

#include "lib/command.hpp"

namespace zarvik {
namespace {

using nlohmann::json;

struct RequiredCase {
  const char* name;
  json object;
  bool ok;
  std::string text;  // value on success, failure text otherwise
};

class RequiredText : public ::testing::TestWithParam<RequiredCase> {};

// One comparison serves both outcomes, because text holds the value or the failure depending on
// ok. The assertion on ok comes first so that a mismatch prints what was really returned.
TEST_P(RequiredText, DecodesOrFailsWithTheHostText) {
  const RequiredCase& c = GetParam();
  Args args("open_url", &c.object);
  Result<std::string> r = args.Required<std::string>("url");
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
  EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text);
}

// Three kinds of failure are covered: no such key, a null, and a value of another type. A payload
// that is an array counts as lacking the key. Keys are case-sensitive, so "URL" does not satisfy
// "url". The float 2.0 must be reported as `2.0`, not as the integer `2`, and an empty string is a
// valid value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredText,
    ::testing::Values(
        RequiredCase{"string", {{"url", "https://a.example/"}}, true, "https://a.example/"},
        RequiredCase{"other_keys_ignored", {{"url", ""}, {"extra", 1}}, true, ""},
        RequiredCase{"missing", json::object(), false,
                     "invalid args `url` for command `open_url`: command open_url missing required key url"},
        RequiredCase{"snake_case_is_another_key", {{"URL", "x"}}, false,
                     "invalid args `url` for command `open_url`: command open_url missing required key url"},
        RequiredCase{"not_an_object", json::array({"x"}), false,
                     "invalid args `url` for command `open_url`: command open_url missing required key url"},
        RequiredCase{"null", {{"url", nullptr}}, false,
                     "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
        RequiredCase{"integer", {{"url", 5}}, false,
                     "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        RequiredCase{"negative", {{"url", -7}}, false,
                     "invalid args `url` for command `open_url`: invalid type: integer `-7`, expected a string"},
        RequiredCase{"float", {{"url", 1.5}}, false,
                     "invalid args `url` for command `open_url`: invalid type: floating point `1.5`, expected a string"},
        RequiredCase{"whole_float", {{"url", 2.0}}, false,
                     "invalid args `url` for command `open_url`: invalid type: floating point `2.0`, expected a string"},
        RequiredCase{"boolean", {{"url", true}}, false,
                     "invalid args `url` for command `open_url`: invalid type: boolean `true`, expected a string"},
        RequiredCase{"array", {{"url", json::array()}}, false,
                     "invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
        RequiredCase{"object", {{"url", json::object()}}, false,
                     "invalid args `url` for command `open_url`: invalid type: map, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Args, BytesPayloadFailsEveryKey) {
  // A null pointer in place of the object marks a payload of raw bytes, which has no keys to look
  // up.
  Args args("greet", nullptr);
  const std::string text =
      "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used "
      "a bytes payload";
  Result<std::string> required = args.Required<std::string>("name");
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error(), text);
  // Optional fails here as well: a bytes payload is an error, not a missing key, so it must not
  // turn into an empty optional.
  Result<std::optional<std::string>> optional = args.Optional<std::string>("name");
  ASSERT_FALSE(optional.ok());
  EXPECT_EQ(optional.error(), text);
}

TEST(Args, OptionalTreatsMissingAndNullAlike) {
  // The three objects are empty, hold a null under the key, and hold only some other key. Each
  // must succeed with no value.
  for (const json& object : {json::object(), json{{"area", nullptr}}, json{{"jwt_token", "t"}}}) {
    Args args("get_node_information", &object);
    Result<std::optional<std::string>> r = args.Optional<std::string>("area");
    ASSERT_TRUE(r.ok()) << object.dump();
    EXPECT_FALSE(r->has_value()) << object.dump();
  }
  json given{{"area", "hk"}};
  Args args("get_node_information", &given);
  Result<std::optional<std::string>> r = args.Optional<std::string>("area");
  ASSERT_TRUE(r.ok());
  // The fallback is empty, so "hk" can only have come from the payload.
  EXPECT_EQ(r->value_or(""), "hk");
}

// Being optional excuses absence, not a wrong type: the number 3 fails with the same wording
// Required uses.
TEST(Args, OptionalWrongTypeFailsWithTheReaderText) {
  json object{{"category", 3}};
  Args args("get_app_config", &object);
  Result<std::optional<std::string>> r = args.Optional<std::string>("category");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid args `category` for command `get_app_config`: invalid type: integer `3`, expected a string");
}

TEST(Decoder, StringMismatchQuotesTheText) {
  // The decoder is called without Args, so the text lacks the "invalid args" prefix. The empty
  // vector makes the value a JSON array, which is reported as a sequence.
  Result<std::string> r = Decoder<std::string>::Decode(json(std::vector<int>{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace zarvik
