/*
 * Checks the erasure code at three levels: matrix coefficients, exact datagram bytes, and recovery
 * from loss. The fixed vectors pin what goes on the wire, since two ends with different matrices
 * or framing could not rebuild each other's shards. The decoder tests encode random groups,
 * withhold or alter chosen shards, and compare what comes back with the KCP bytes that went in.
 * Random data comes from fixed seeds, so a failure repeats.
 */
#include "transport/kcp/fec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/kcp/arq.hpp"

namespace torva::transport::kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The first ten rows must be the identity, which is what lets data shards travel unchanged; the
// last three are the parity coefficients.
TEST(ReedSolomon, ParityRowsOfTenPlusThree) {
  ReedSolomon rs(10, 3);
  const std::vector<Bytes> rows = {
      FromHex("8196afb8d2c4fee80302"),
      FromHex("9681b8afc4d2e8fe0203"),
      FromHex("bfd6620a066fdfb70504"),
  };
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) EXPECT_EQ(rs.Coef(r, c), r == c ? 1 : 0) << r << "," << c;
  }
  for (int j = 0; j < 3; ++j) {
    for (int c = 0; c < 10; ++c) EXPECT_EQ(rs.Coef(10 + j, c), rows[j][c]) << j << "," << c;
  }
}

TEST(ReedSolomon, ParityRowsOfFourPlusTwo) {
  ReedSolomon rs(4, 2);
  const Bytes row4 = FromHex("1b1c1214"), row5 = FromHex("1c1b1412");
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(rs.Coef(4, c), row4[c]);
    EXPECT_EQ(rs.Coef(5, c), row5[c]);
  }
}

// Each byte position is coded on its own, so shards filled with one value must give parity filled
// with one value.
TEST(ReedSolomon, VectorA) {
  ReedSolomon rs(10, 3);
  std::vector<Bytes> data(10, Bytes(16)), parity(3, Bytes(16));
  std::vector<std::uint8_t*> d, p;
  for (int i = 0; i < 10; ++i) {
    std::fill(data[i].begin(), data[i].end(), static_cast<std::uint8_t>(i + 1));
    d.push_back(data[i].data());
  }
  for (auto& x : parity) p.push_back(x.data());
  rs.Encode(d.data(), p.data(), 16);
  EXPECT_EQ(parity[0], Bytes(16, 0x45));
  EXPECT_EQ(parity[1], Bytes(16, 0xF2));
  EXPECT_EQ(parity[2], Bytes(16, 0x12));
}

// Builds group B: data datagram i has 24 + i KCP bytes of 0x10 + i.
struct GroupB {
  std::vector<Bytes> datagrams;  // 13, in seqid order
  // Uses up one whole group of the encoder, so enc must stand at a group boundary. The lengths
  // rise from 24 to 33 to bring padding into play.
  explicit GroupB(FecEncoder& enc) {
    for (int i = 0; i < 10; ++i) {
      Bytes pkt(kFecOverhead + 24 + i);
      std::memset(pkt.data() + kFecOverhead, 0x10 + i, 24 + i);
      pkt.resize(enc.EncodeData(pkt.data(), 24 + i));
      datagrams.push_back(pkt);
    }
    EXPECT_TRUE(enc.ParityDue());
    std::vector<Bytes> par(3, Bytes(kMaxDatagram));
    std::uint8_t* out[3] = {par[0].data(), par[1].data(), par[2].data()};
    const std::size_t n = enc.EncodeParity(out);
    for (auto& p : par) {
      p.resize(n);
      datagrams.push_back(p);
    }
  }
};

TEST(FecEncoder, VectorB) {
  FecEncoder enc;
  GroupB g(enc);
  EXPECT_EQ(g.datagrams[0], FromHex("00000000f1001a00" + Repeat("10", 24)));
  EXPECT_EQ(g.datagrams[9].size(), 41u);
  // The longest shard is 2 + 33 = 35 bytes, so parity datagrams are 6 + 35 = 41. The bytes after
  // the type are parity over the size fields. All ten shards reach the next 24 columns, which
  // therefore hold one value; after that one shard drops out per column, until only shard 9 fills
  // the last.
  EXPECT_EQ(g.datagrams[10], FromHex("0a000000f2001300" + Repeat("1a", 24) + "e2e1801ad4fb9e1a32"));
  EXPECT_EQ(g.datagrams[11], FromHex("0b000000f2001200" + Repeat("1b", 24) + "8ef7d51bf0ec801b2b"));
  EXPECT_EQ(g.datagrams[12], FromHex("0c000000f2000e00" + Repeat("1c", 24) + "2314be007808811c64"));
  EXPECT_EQ(enc.next_seqid(), 13u);
}

TEST(FecEncoder, SeqidWrapsAtLastGroupBoundary) {
  EXPECT_EQ(kSeqWrap, 0xFFFFFFF7u);
  FecEncoder enc;
  enc.set_next_seqid(kSeqWrap - 13);
  GroupB last(enc);
  EXPECT_EQ(GetU32(last.datagrams[0].data()), kSeqWrap - 13);
  EXPECT_EQ(GetU32(last.datagrams[12].data()), 0xFFFFFFF6u);
  EXPECT_EQ(enc.next_seqid(), 0u);
  GroupB first(enc);
  EXPECT_EQ(GetU32(first.datagrams[0].data()), 0u);
  // The group after the wrap must equal a new encoder's first group, which shows that no parity or
  // length carries over.
  EXPECT_EQ(first.datagrams[10], GroupB(*std::make_unique<FecEncoder>()).datagrams[10]);
}

// Random KCP-like payloads of varied length, so padding matters.
std::vector<Bytes> RandomGroup(FecEncoder& enc, std::mt19937& rng) {
  std::vector<Bytes> out;
  for (int i = 0; i < 10; ++i) {
    // Gives 24 to 1341 KCP bytes, so a framed datagram has at most 1349 and stays under
    // kMaxDatagram.
    const std::size_t n = 24 + rng() % 1318;
    Bytes pkt(kFecOverhead + n);
    for (std::size_t b = 0; b < n; ++b) pkt[kFecOverhead + b] = static_cast<std::uint8_t>(rng());
    pkt.resize(enc.EncodeData(pkt.data(), n));
    out.push_back(pkt);
  }
  std::vector<Bytes> par(3, Bytes(kMaxDatagram));
  std::uint8_t* o[3] = {par[0].data(), par[1].data(), par[2].data()};
  const std::size_t n = enc.EncodeParity(o);
  for (auto& p : par) {
    p.resize(n);
    out.push_back(p);
  }
  return out;
}

// Feeds a group minus `lost` (a bit set of positions); returns the rebuilt
// KCP bytes by position.
std::map<int, Bytes> Feed(FecDecoder& dec, const std::vector<Bytes>& group, unsigned lost) {
  // Results carry no position, but the decoder lists them in ascending order, so the n-th one
  // belongs to the n-th lost bit. A group's rebuilt shards all come from one Input call, which is
  // why next can restart at 0 each time.
  std::map<int, Bytes> rebuilt;
  for (int i = 0; i < 13; ++i) {
    if (lost & (1u << i)) continue;
    const auto& out = dec.Input(group[i].data(), group[i].size(), 0);
    // Which positions were rebuilt: those lost, in order.
    int next = 0;
    for (const auto& r : out) {
      while (!(lost & (1u << next))) ++next;
      rebuilt[next++] = Bytes(r.data, r.data + r.len);
    }
  }
  return rebuilt;
}

// Tries all 13 + 78 + 286 = 377 ways to lose one, two or three of 13 shards. One encoder and one
// decoder serve them all, so slots are also reused from group to group. Lost parity is not
// reported, hence the separate count of lost data.
TEST(FecDecoder, RebuildsEveryLossOfUpToThreeShards) {
  std::mt19937 rng(7);
  FecEncoder enc;
  FecDecoder dec;
  int patterns = 0;
  for (unsigned lost = 1; lost < (1u << 13); ++lost) {
    const int n = __builtin_popcount(lost);
    if (n > 3) continue;
    ++patterns;
    const auto group = RandomGroup(enc, rng);
    const auto rebuilt = Feed(dec, group, lost);
    int lost_data = 0;
    for (int i = 0; i < 10; ++i) {
      if (!(lost & (1u << i))) continue;
      ++lost_data;
      ASSERT_TRUE(rebuilt.count(i)) << "pattern " << lost << " shard " << i;
      const Bytes want(group[i].begin() + kFecOverhead, group[i].end());
      EXPECT_EQ(rebuilt.at(i), want) << "pattern " << lost << " shard " << i;
    }
    EXPECT_EQ(static_cast<int>(rebuilt.size()), lost_data) << "pattern " << lost;
  }
  EXPECT_EQ(patterns, 13 + 78 + 286);
  EXPECT_EQ(dec.stats().errors, 0u);
}

// Nine shards remain, one short of the ten needed.
TEST(FecDecoder, FourLostShardsRebuildNothing) {
  std::mt19937 rng(1);
  FecEncoder enc;
  FecDecoder dec;
  const auto group = RandomGroup(enc, rng);
  EXPECT_TRUE(Feed(dec, group, 0b1111).empty());
  EXPECT_EQ(dec.stats().recovered, 0u);
}

TEST(FecDecoder, DuplicatesMisplacedAndStaleShardsAreIgnored) {
  std::mt19937 rng(3);
  FecEncoder enc;
  FecDecoder dec;
  auto g0 = RandomGroup(enc, rng);
  // Shard 0 lost, shard 1 sent ten times: no rebuild from duplicates.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(dec.Input(g0[1].data(), g0[1].size(), 0).empty());
  // A parity type in a data position is dropped.
  Bytes bad = g0[2];
  PutU16(bad.data() + 4, kTypeParity);
  const auto before = dec.stats().dropped;
  EXPECT_TRUE(dec.Input(bad.data(), bad.size(), 0).empty());
  EXPECT_EQ(dec.stats().dropped, before + 1);
  // Five groups later, group 0 is too old to be worked on.
  for (int g = 0; g < 5; ++g) {
    auto later = RandomGroup(enc, rng);
    (void)dec.Input(later[0].data(), later[0].size(), 0);
  }
  // The newest group is 5 by now, and group 0 is more than three behind. Were these eleven shards
  // accepted, they would be enough to rebuild shard 0.
  for (int i = 2; i < 13; ++i) EXPECT_TRUE(dec.Input(g0[i].data(), g0[i].size(), 0).empty());
  // A seqid at or above the wrap is invalid.
  Bytes high = g0[0];
  PutU32(high.data(), kSeqWrap);
  EXPECT_TRUE(dec.Input(high.data(), high.size(), 0).empty());
  EXPECT_EQ(dec.stats().recovered, 0u);
}

// The two ids are kGroups - 1 and 0. Plain subtraction would put group 0 far behind and drop it;
// on the circle it is one ahead. The earlier group finishes on its ten data shards alone.
TEST(FecDecoder, GroupWithoutParityAndAcrossTheWrap) {
  std::mt19937 rng(5);
  FecEncoder enc;
  enc.set_next_seqid(kSeqWrap - 13);
  FecDecoder dec;
  auto last = RandomGroup(enc, rng);
  auto first = RandomGroup(enc, rng);
  // The last group arrives without its parity; group 0 behind it loses one
  // data shard and is rebuilt: ids on a circle, group 0 is newer.
  for (int i = 0; i < 10; ++i) (void)dec.Input(last[i].data(), last[i].size(), 0);
  const auto rebuilt = Feed(dec, first, 1u << 4);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt.at(4), Bytes(first[4].begin() + kFecOverhead, first[4].end()));
}

TEST(FecDecoder, RebuiltShardWithImpossibleSizeIsCounted) {
  std::mt19937 rng(9);
  FecEncoder enc;
  FecDecoder dec;
  auto group = RandomGroup(enc, rng);
  // Corrupt a parity shard so shard 0 comes back garbled: its size field
  // then is random, and nearly always impossible.
  for (std::size_t b = kFecHeaderSize; b < group[10].size(); ++b) group[10][b] ^= 0xA5;
  (void)Feed(dec, group, 1u);
  // Shards 1 to 9 and the altered parity shard are the first ten to arrive, so the rebuild uses
  // them and the two intact parity shards come too late. Shard 0 is counted once, under either
  // heading, depending on the size that comes out.
  EXPECT_EQ(dec.stats().recovered + dec.stats().errors, 1u);
}

}  // namespace
}  // namespace torva::transport::kcp
