/*
 * Checks that random keys differ and survive a Base64 round trip, and compares both directions
 * with a small table of known texts.
 */
#include "crypto/key.hpp"

#include <gtest/gtest.h>

namespace torva::crypto {
namespace {

TEST(KeyTest, ConnectionKeyTextIs24CharsWithPadding) {
  auto a = RandomBytes(kConnectionKeySize);
  auto b = RandomBytes(kConnectionKeySize);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // 2^-128 odds of a false failure
  std::string text = Base64Encode(*a);
  // 16 bytes are five full groups and one leftover byte, so 6 * 4 = 24 characters, the last two of
  // them padding.
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(text.substr(22), "==");
  auto back = Base64Decode(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *a);
}

TEST(KeyTest, Base64Table) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> raw(c.raw.begin(), c.raw.end());
    EXPECT_EQ(Base64Encode(raw), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, raw) << c.text;
  }
  // Three characters fail the length check; the next text has a valid length and fails on '*'
  // inside the decoder.
  EXPECT_FALSE(Base64Decode("Zm9").ok());
  EXPECT_FALSE(Base64Decode("Zm9*").ok());
}

}  // namespace
}  // namespace torva::crypto
