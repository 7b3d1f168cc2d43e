/*
 * Runs DecodeDNSResponse on literal JSON bodies and checks the decoded fields or the exact error
 * text. Three tests cover bodies that decode: a full answer, keys in other letter case, and nulls.
 * A parameterised test covers the refused bodies, with one BadCase for each way of failing.
 */
#include "doh/dns_response.hpp"

#include <gtest/gtest.h>

namespace torva::doh {
namespace {

TEST(DecodeDNSResponseTest, ReadsAllFields) {
  // "Question" and "Comment" name no field, so they are skipped and must not disturb the fields
  // around them.
  auto r = DecodeDNSResponse(R"({"Status":0,"TC":false,"RD":true,"RA":true,"AD":true,"CD":false,
    "Question":[{"name":"example.com","type":1}],
    "Answer":[{"name":"example.com","type":5,"TTL":60,"data":"edge.example.net."},
              {"name":"edge.example.net","type":1,"TTL":300,"data":"203.0.113.5"}],
    "Comment":"ignored"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 0);
  EXPECT_FALSE(r->TC);
  EXPECT_TRUE(r->RD);
  EXPECT_TRUE(r->RA);
  EXPECT_TRUE(r->AD);
  EXPECT_FALSE(r->CD);
  ASSERT_EQ(r->Answer.size(), 2u);
  EXPECT_EQ(r->Answer[0].type, 5);
  EXPECT_EQ(r->Answer[0].data, "edge.example.net.");
  EXPECT_EQ(r->Answer[1].name, "edge.example.net");
  EXPECT_EQ(r->Answer[1].type, 1);
  EXPECT_EQ(r->Answer[1].TTL, 300);
  EXPECT_EQ(r->Answer[1].data, "203.0.113.5");
}

TEST(DecodeDNSResponseTest, KeysMatchRegardlessOfCase) {
  // None of these keys has its field's exact spelling, so each is found by the second,
  // case-folding loop of FieldFor.
  auto r = DecodeDNSResponse(
      R"({"status":3,"tc":true,"answer":[{"TYPE":28,"Data":"2001:db8::1","ttl":5}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 3);
  EXPECT_TRUE(r->TC);
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].type, 28);
  EXPECT_EQ(r->Answer[0].TTL, 5);
  EXPECT_EQ(r->Answer[0].data, "2001:db8::1");
}

TEST(DecodeDNSResponseTest, NullLeavesDefaults) {
  auto r = DecodeDNSResponse(R"({"Status":null,"Answer":null,"RD":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 0);
  EXPECT_TRUE(r->Answer.empty());
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct BadCase {
  std::string name;
  std::string body;
  std::string error;  // expected message, or its start when ending in "..."
};

class DecodeErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeErrorTest, Refuses) {
  const auto& c = GetParam();
  auto r = DecodeDNSResponse(c.body);
  ASSERT_FALSE(r.ok());
  // The text after the prefix comes from the JSON parser, so only the start is compared; the 3
  // characters cut off are the dots.
  if (c.error.ends_with("...")) {
    EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
        << r.error().message();
  } else {
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The first three bodies fail in the parser, the others in the type checks. StatusHuge is 2^64 -
// 1, which fits the parser's unsigned type but not the signed field. DataNumber decodes "type"
// first and then fails on "data", which shows that one bad field refuses the whole response.
// AnswerObject fails on the list itself, AnswerItemNumber on an element of it, so their messages
// name the same field but different types.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeErrorTest,
    ::testing::Values(
        BadCase{"NotJson", "<html>oops</html>", "invalid DoH response: ..."},
        BadCase{"Empty", "", "invalid DoH response: ..."},
        BadCase{"TrailingJunk", R"({"Status":0} x)", "invalid DoH response: ..."},
        BadCase{"TopLevelArray", "[]",
                "json: cannot decode array into field DNSResponse of type DNSResponse"},
        BadCase{"StatusString", R"({"Status":"0"})",
                "json: cannot decode string into field DNSResponse.Status of type int"},
        BadCase{"StatusFloat", R"({"Status":0.5})",
                "json: cannot decode number into field DNSResponse.Status of type int"},
        BadCase{"StatusHuge", R"({"Status":18446744073709551615})",
                "json: cannot decode number into field DNSResponse.Status of type int"},
        BadCase{"FlagNumber", R"({"TC":1})",
                "json: cannot decode number into field DNSResponse.TC of type bool"},
        BadCase{"AnswerObject", R"({"Answer":{}})",
                "json: cannot decode object into field DNSResponse.Answer of type []DNSAnswer"},
        BadCase{"AnswerItemNumber", R"({"Answer":[1]})",
                "json: cannot decode number into field DNSResponse.Answer of type DNSAnswer"},
        BadCase{"DataNumber", R"({"Answer":[{"type":1,"data":5}]})",
                "json: cannot decode number into field DNSAnswer.data of type string"},
        BadCase{"TypeString", R"({"Answer":[{"type":"A","data":"203.0.113.5"}]})",
                "json: cannot decode string into field DNSAnswer.type of type int"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torva::doh
