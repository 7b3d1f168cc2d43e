#include <gtest/gtest.h>

#include "lib/app_commands.hpp"

namespace zarvik {
namespace {

TEST(AppInfo, CompactKeySortedUtf8) {
  std::string text = AppInfoText({"a@b.c", "https://h.example/"});
  EXPECT_EQ(text,
            "{\"app_name\":\"Zarvik加速器\",\"app_version\":\"0.0.1\",\"customer_service_email\":\"a@b.c\","
            "\"customer_service_url\":\"https://h.example/\"}");
}

TEST(AppInfo, DefaultSupportUrlIsHttpsWithTrailingSlash) {
  SupportContacts contacts = DefaultSupportContacts();
  EXPECT_TRUE(contacts.url.starts_with("https://")) << contacts.url;
  EXPECT_TRUE(contacts.url.ends_with("/")) << contacts.url;
  EXPECT_NE(contacts.email.find('@'), std::string::npos) << contacts.email;
}

TEST(Greeting, OneLineWithTheNameUnchanged) {
  // The empty name still gives "Hello, !", and the inner space of "a b!" must survive, so the name
  // is neither trimmed nor replaced.
  for (std::string name : {"Ada", "", "李雷", "a b!"}) {
    std::string text = GreetingText(name);
    EXPECT_TRUE(text.starts_with("Hello, " + name + "!")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

struct LinkCase {
  const char* url;
  bool external;
};

class ExternalLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ExternalLink, OnlyWebMailAndPhoneSchemes) { EXPECT_EQ(IsExternalLink(GetParam().url), GetParam().external); }

INSTANTIATE_TEST_SUITE_P(Cases, ExternalLink,
                         ::testing::Values(LinkCase{"https://a.example/", true}, LinkCase{"http://a.example", true},
                                           LinkCase{"HTTPS://A.EXAMPLE/", true}, LinkCase{"mailto:x@y.z", true},
                                           LinkCase{"tel:+86123", true}, LinkCase{"file:///etc/passwd", false},
                                           LinkCase{"zarvik://localhost/", false},
                                           LinkCase{"javascript:alert(1)", false}, LinkCase{"ftp://a/", false},
                                           LinkCase{"//a.example/", false}, LinkCase{"https", false},
                                           LinkCase{"", false}, LinkCase{" https://a/", false}));

TEST(OpenUrl, RefusedSchemesNeverReachTheOpener) {
  int calls = 0;
  UrlOpener opener = [&](const std::string&) -> Result<void> {
    ++calls;
    return {};
  };
  Result<std::string> file = OpenUrl("file:///tmp/x", opener);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Failed to open URL: scheme `file` is not allowed");
  Result<std::string> relative = OpenUrl("/user?token=secret", opener);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "Failed to open URL: not an absolute URL");
  EXPECT_EQ(calls, 0);
}

// The purchase and user-centre links carry the sign-in token in their
// query; no failure text may repeat it, whatever the opener says.
TEST(OpenUrl, FailureTextsCarryNoQuery) {
  const std::string url = "https://www.zarvik.test/user?token=secret#top";
  struct Case {
    std::string opener_text;
    std::string expected;
  };
  const Case cases[] = {
      {"no handler for " + url, "Failed to open URL: no handler for the address"},
      {"cannot open https://www.zarvik.test/user?token=secret", "Failed to open URL: cannot open https://www.zarvik.test/user"},
      {"Operation not supported", "Failed to open URL: Operation not supported"},
  };
  for (const Case& c : cases) {
    UrlOpener opener = [&](const std::string&) -> Result<void> { return Fail(c.opener_text); };
    Result<std::string> r = OpenUrl(url, opener);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarvik
