/*
 * Compares the encoders' output with MessagePack bytes written by hand, then feeds both hand-built
 * and encoded bytes to the decoders. A changed layout therefore fails here even if encoder and
 * decoder still agree with each other. Malformed input has to come back as an error result. The
 * tests share no state and can run in any order.
 */
#include "client/tunnel_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torva::client {
namespace {

// Takes ints so that hex values and characters mix without casts; each is narrowed to one byte, so
// values must stay within 0 to 255.
Bytes B(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
// fixstr header and text.
Bytes Fix(const std::string& s) { return Cat({B({0xa0 | static_cast<int>(s.size())}), S(s)}); }

TEST(TunnelCodecTest, HandshakeRequestWithoutKeyIsFixmapOfOne) {
  EXPECT_EQ(EncodeHandshakeRequest({"abc", ""}), Cat({B({0x81}), Fix("token"), Fix("abc")}));
  // An empty token is still sent.
  EXPECT_EQ(EncodeHandshakeRequest({"", ""}), Cat({B({0x81}), Fix("token"), B({0xa0})}));
}

// Tries both sides of each boundary. Up to 31 bytes the length sits in the header itself (0xa0 |
// 31 = 0xbf), up to 255 it follows 0xd9 in one byte, and 256 needs 0xda with 0x01 0x00.
TEST(TunnelCodecTest, HandshakeRequestStringForms) {
  const std::string key24 = "AAECAwQFBgcICQoLDA0ODw==";
  struct Case {
    std::size_t token_len;
    Bytes header;
  } cases[] = {
      {31, B({0xbf})},
      {32, B({0xd9, 32})},
      {255, B({0xd9, 255})},
      {256, B({0xda, 0x01, 0x00})},
  };
  for (const auto& c : cases) {
    std::string token(c.token_len, 't');
    Bytes want = Cat({B({0x82}), Fix("token"), c.header, S(token), Fix("random_key"),
                      B({0xb8}), S(key24)});
    EXPECT_EQ(EncodeHandshakeRequest({token, key24}), want) << c.token_len;
  }
}

TEST(TunnelCodecTest, TargetInfoUsesFixedWidthNumbers) {
  // 80 would fit in one byte, yet it must appear as 0xcd 0x00 0x50.
  Bytes want = Cat({B({0x84}), Fix("address"), Fix("1.2.3.4"), Fix("port"), B({0xcd, 0x00, 0x50}),
                    Fix("command"), B({0xcc, 0x01}), Fix("protocol_type"), B({0xcc, 0x00})});
  EXPECT_EQ(EncodeTargetInfo({"1.2.3.4", 80, 1, 0}), want);

  Bytes udp = EncodeTargetInfo({"example.com", 65535, 3, 1});
  auto back = DecodeTargetInfo(udp);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->address, "example.com");
  EXPECT_EQ(back->port, 65535);
  EXPECT_EQ(back->command, 3);
  EXPECT_EQ(back->protocol_type, 1);
}

// The value of "extra" is an array of two, so skipping it means stepping over a nested value, not
// one byte. The port bytes 0x01 0xbb are 256 + 187 = 443.
TEST(TunnelCodecTest, TargetInfoIsReadByKeyInAnyOrder) {
  // Compact number forms and a foreign key, in an order of the sender's own.
  Bytes shuffled = Cat({B({0x85}), Fix("command"), B({0x01}), Fix("extra"), B({0x92, 0x01, 0x02}),
                        Fix("port"), B({0xcd, 0x01, 0xbb}), Fix("protocol_type"), B({0x00}),
                        Fix("address"), Fix("::1")});
  auto info = DecodeTargetInfo(shuffled);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->address, "::1");
  EXPECT_EQ(info->port, 443);
  EXPECT_EQ(info->command, 1);
}

TEST(TunnelCodecTest, HandshakeResponseDecoding) {
  auto ok = DecodeHandshakeResponse(EncodeHandshakeResponse({true, "welcome"}));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->message, "welcome");

  // Unknown keys are skipped; missing ones keep their zero value.
  auto partial = DecodeHandshakeResponse(
      Cat({B({0x82}), Fix("other"), B({0x81, 0xa1, 'x', 0x01}), Fix("message"), Fix("no")}));
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->success);
  EXPECT_EQ(partial->message, "no");
}

TEST(TunnelCodecTest, BadPayloadsAreErrors) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"truncated map", B({0x82, 0xa7, 's', 'u'})},
      {"not a map", B({0x93, 1, 2, 3})},
      {"wrong type", Cat({B({0x81}), Fix("success"), Fix("yes")})},
      {"non-string key", B({0x81, 0x01, 0xc3})},
  };
  // In the truncated map, 0xa7 promises a seven-byte key but two bytes follow.
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeHandshakeResponse(c.data).ok()) << c.name;
  }
  // A target without a port, or with a port beyond 16 bits.
  EXPECT_FALSE(DecodeTargetInfo(Cat({B({0x82}), Fix("address"), Fix("a"), Fix("command"),
                                     B({0x01})}))
                   .ok());
  // 0xce carries 0x00010000 = 65536, one more than the port can hold; it must be refused, not
  // wrapped to 0.
  EXPECT_FALSE(DecodeTargetInfo(Cat({B({0x83}), Fix("address"), Fix("a"), Fix("command"), B({0x01}),
                                     Fix("port"), B({0xce, 0x00, 0x01, 0x00, 0x00})}))
                   .ok());
}

TEST(TunnelCodecTest, HandshakeRequestRoundTrip) {
  // Forty characters exceed the 31 of a fixstr, so this also decodes the 0xd9 form.
  auto req = DecodeHandshakeRequest(EncodeHandshakeRequest({std::string(40, 'k'), "QUJD"}));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->token, std::string(40, 'k'));
  EXPECT_EQ(req->random_key, "QUJD");
}

}  // namespace
}  // namespace torva::client

namespace torva::client {
namespace {

// A map header that claims billions of entries over a few bytes must be
// refused, not read past its end.
TEST(TunnelCodecTest, HugeContainerCountsAreRefused) {
  // 0xdf and 0xdd announce a map and an array with a 32-bit count. The first input claims
  // 0xe21f0000, about 3.8 billion entries, and ends right there.
  for (const std::vector<std::uint8_t>& data :
       {std::vector<std::uint8_t>{0xdf, 0xe2, 0x1f, 0x00, 0x00},
        std::vector<std::uint8_t>{0xdf, 0xdf, 0xdf, 0xdf, 0x82},
        std::vector<std::uint8_t>{0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}}) {
    EXPECT_FALSE(DecodeHandshakeResponse(data).ok());
    EXPECT_FALSE(DecodeHandshakeRequest(data).ok());
    EXPECT_FALSE(DecodeTargetInfo(data).ok());
  }
}

}  // namespace
}  // namespace torva::client
