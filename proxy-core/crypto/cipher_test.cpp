#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace torva::crypto {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

std::vector<std::uint8_t> Key0to15() {
  std::vector<std::uint8_t> k(16);
  std::iota(k.begin(), k.end(), 0);
  return k;
}

TEST(CipherTest, KnownVector) {
  auto c = NewCipher(Key0to15());
  ASSERT_TRUE(c.ok());
  std::vector<std::uint8_t> zeros(32, 0);
  std::vector<std::uint8_t> want(16, 0x00);
  want.insert(want.end(), 16, 0x10);
  EXPECT_EQ(c->Clone().Encrypt(zeros), want);
}

TEST(CipherTest, CloneRestartsAtIndexZeroAndStreamingContinues) {
  auto c = NewCipher(Key0to15());
  ASSERT_TRUE(c.ok());
  std::vector<std::uint8_t> msg(300);
  std::iota(msg.begin(), msg.end(), 7);
  auto whole = c->Clone().Encrypt(msg);

  // Two clones give the same output: each message starts at index 0.
  EXPECT_EQ(c->Clone().Encrypt(msg), whole);

  // One cipher fed in pieces continues where it stopped.
  Cipher s = c->Clone();
  auto a = s.Encrypt(std::span(msg).first(100));
  auto b = s.Encrypt(std::span(msg).subspan(100));
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, whole);

  // Past 256 bytes the index term wraps while the key repeats every 16.
  EXPECT_EQ(whole[256], msg[256] ^ Key0to15()[0] ^ 0);
  EXPECT_EQ(whole[257], msg[257] ^ Key0to15()[1] ^ 1);
}

TEST(CipherTest, DecryptUndoesEncrypt) {
  auto c = NewCipher(Bytes({9, 200, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  ASSERT_TRUE(c.ok());
  auto msg = Bytes({0x84, 0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc3});
  EXPECT_EQ(c->Clone().Decrypt(c->Clone().Encrypt(msg)), msg);
  EXPECT_NE(c->Clone().Encrypt(msg), msg);
}

TEST(CipherTest, ShortKeyIsPaddedWithZeros) {
  auto c = NewCipher(Bytes({0xaa, 0xbb}));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->key().size(), 16u);
  EXPECT_EQ(c->key(), Bytes({0xaa, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // With the zero padding, index 2 is scrambled by the index term alone.
  std::vector<std::uint8_t> zeros(3, 0);
  EXPECT_EQ(c->Clone().Encrypt(zeros), Bytes({0xaa, 0xbb ^ 1, 2}));
}

TEST(CipherTest, EmptyKeyIsRefused) {
  auto c = NewCipher({});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "密钥不能为空");
}

TEST(CipherTest, EmptyInputGivesEmptyOutput) {
  auto c = NewCipher(Key0to15());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->Clone().Encrypt({}).empty());
}

}  // namespace
}  // namespace torva::crypto
