/*
 * Adds Reed-Solomon parity to outgoing KCP datagrams and rebuilds lost incoming ones. The sending
 * side calls EncodeData for each datagram and, after the tenth, EncodeParity before the next; both
 * number their output from one counter, so seqid / 13 names the group and seqid % 13 the place in
 * it. The receiving side files shards into a few group slots by the same arithmetic, and the tenth
 * distinct shard of a group sets off Rebuild. Both sides share one constant ReedSolomon.
 */
#include "transport/kcp/fec.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

#include "transport/kcp/arq.hpp"

namespace torva::transport::kcp {

namespace {

constexpr std::uint32_t kGroups = kSeqWrap / kTotalShards;  // group ids 0 .. kGroups-1
constexpr std::uint32_t kFecExpiryMs = 60000;

// Signed distance a - b of two group ids on their circle.
std::int64_t GroupDiff(std::uint32_t a, std::uint32_t b) {
  // The shorter way round is taken, so order survives the wrap: a = 0, b = kGroups-1 first gives
  // -(kGroups-1), and adding kGroups makes it 1, so group 0 counts as one ahead.
  std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
  if (d > static_cast<std::int64_t>(kGroups / 2)) d -= kGroups;
  if (d < -static_cast<std::int64_t>(kGroups / 2)) d += kGroups;
  return d;
}

}  // namespace

// Multiplying by T^-1 turns the top k rows into the identity, so data shards travel unchanged and
// only the rows below need computing. The points 0 .. n-1 are distinct field elements while n is
// at most 256, which keeps any k rows invertible; that is why any k shards are enough.
ReedSolomon::ReedSolomon(int data, int parity) : k_(data), m_(parity) {
  const int n = k_ + m_;
  // Vandermonde rows r^c, then E = V * T^-1 with T the top square.
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n * k_));
  for (int r = 0; r < n; ++r) {
    std::uint8_t p = 1;
    for (int c = 0; c < k_; ++c) {
      v[static_cast<std::size_t>(r * k_ + c)] = p;  // 0^0 = 1, 0^c = 0
      p = gf_mul(p, static_cast<std::uint8_t>(r));
    }
  }
  // Inverted from a copy, because gf_invert_matrix destroys its input and v is still needed for
  // the product.
  std::vector<std::uint8_t> top(v.begin(), v.begin() + k_ * k_);
  std::vector<std::uint8_t> inv(static_cast<std::size_t>(k_ * k_));
  gf_invert_matrix(top.data(), inv.data(), k_);
  matrix_.assign(static_cast<std::size_t>(n * k_), 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k_; ++c) {
      std::uint8_t acc = 0;
      for (int i = 0; i < k_; ++i) {
        acc ^= gf_mul(v[static_cast<std::size_t>(r * k_ + i)], inv[static_cast<std::size_t>(i * k_ + c)]);
      }
      matrix_[static_cast<std::size_t>(r * k_ + c)] = acc;
    }
  }
  // ISA-L expands each coefficient to 32 bytes; for 10+3 that is 32 * 10 * 3 = 960. Only the
  // parity rows, from row k on, get tables.
  parity_tables_.resize(static_cast<std::size_t>(32 * k_ * m_));
  ec_init_tables(k_, m_, matrix_.data() + k_ * k_, parity_tables_.data());
}

void ReedSolomon::Encode(std::uint8_t* const* data, std::uint8_t* const* parity,
                         std::size_t len) const {
  ec_encode_data(static_cast<int>(len), k_, m_, const_cast<std::uint8_t*>(parity_tables_.data()),
                 const_cast<std::uint8_t**>(data), const_cast<std::uint8_t**>(parity));
}

void ReedSolomon::EncodeUpdate(int index, const std::uint8_t* data, std::uint8_t* const* parity,
                               std::size_t len) const {
  // XORs the shard's share into what the parity rows already hold, so the rows must be zero before
  // a group's first shard, and adding the same shard twice would cancel it out.
  ec_encode_data_update(static_cast<int>(len), k_, m_, index,
                        const_cast<std::uint8_t*>(parity_tables_.data()),
                        const_cast<std::uint8_t*>(data), const_cast<std::uint8_t**>(parity));
}

bool ReedSolomon::Reconstruct(std::uint8_t* const* shards, const bool* present,
                              std::size_t len) const {
  const int n = k_ + m_;
  std::vector<int> rows;
  // The first k present shards are enough and further ones are ignored. With data shard 3 lost and
  // parity shard 10 received, rows becomes 0, 1, 2, 4 .. 10.
  for (int i = 0; i < n && static_cast<int>(rows.size()) < k_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (static_cast<int>(rows.size()) < k_) return false;
  std::vector<int> missing;
  for (int i = 0; i < k_; ++i) {
    if (!present[i]) missing.push_back(i);
  }
  if (missing.empty()) return true;
  // The chosen rows of E map the data to the shards at hand, so their inverse maps those shards
  // back to the data.
  std::vector<std::uint8_t> sub(static_cast<std::size_t>(k_ * k_));
  std::vector<std::uint8_t*> src(static_cast<std::size_t>(k_));
  for (int j = 0; j < k_; ++j) {
    std::memcpy(&sub[static_cast<std::size_t>(j * k_)], &matrix_[static_cast<std::size_t>(rows[j] * k_)],
                static_cast<std::size_t>(k_));
    src[static_cast<std::size_t>(j)] = shards[rows[j]];
  }
  std::vector<std::uint8_t> inv(static_cast<std::size_t>(k_ * k_));
  if (gf_invert_matrix(sub.data(), inv.data(), k_) != 0) return false;
  const int nm = static_cast<int>(missing.size());
  std::vector<std::uint8_t> decode(static_cast<std::size_t>(nm * k_));
  std::vector<std::uint8_t*> out(static_cast<std::size_t>(nm));
  // Row i of the inverse yields data shard i, so only the rows of the missing shards are kept, and
  // the output goes straight into the caller's buffers for them. Missing parity shards are not
  // recomputed.
  for (int j = 0; j < nm; ++j) {
    std::memcpy(&decode[static_cast<std::size_t>(j * k_)], &inv[static_cast<std::size_t>(missing[j] * k_)],
                static_cast<std::size_t>(k_));
    out[static_cast<std::size_t>(j)] = shards[missing[j]];
  }
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(32 * k_ * nm));
  ec_init_tables(k_, nm, decode.data(), tables.data());
  ec_encode_data(static_cast<int>(len), k_, nm, tables.data(), src.data(), out.data());
  return true;
}

namespace {

// Every session uses the same code; building it (a matrix inversion and
// the multiplication tables) once rather than per conversation takes that
// off each tunnel's setup. It is only read after construction.
const ReedSolomon& SessionCode() {
  static const ReedSolomon code(kDataShards, kParityShards);
  return code;
}

}  // namespace

// FecEncoder

FecEncoder::FecEncoder() : rs_(SessionCode()) {}

// kSeqWrap is a multiple of 13, so the wrap from kSeqWrap-1 to 0 falls between two groups and
// positions stay aligned.
void FecEncoder::Advance() { seqid_ = seqid_ + 1 >= kSeqWrap ? 0 : seqid_ + 1; }

// With kcp_len 100, size is 102 and the datagram 108 bytes. The size field must be written before
// the parity update, since the parity covers it and the receiver trims a rebuilt shard by it.
std::size_t FecEncoder::EncodeData(std::uint8_t* pkt, std::size_t kcp_len) {
  const std::size_t size = 2 + kcp_len;  // the size field counts itself
  PutU32(pkt, seqid_);
  PutU16(pkt + 4, kTypeData);
  PutU16(pkt + 6, static_cast<std::uint16_t>(size));
  // Shorter shards are zero-padded to the longest, and zeros add nothing
  // to the parity: each shard only touches its own length.
  std::array<std::uint8_t*, kParityShards> rows{};
  for (int j = 0; j < kParityShards; ++j) {
    auto& row = parity_[static_cast<std::size_t>(j)];
    // Growing keeps the sums so far and appends zeros, which stand for the padding of the earlier,
    // shorter shards. It may move the row, so the pointers are collected anew on each call.
    if (row.size() < size) row.resize(size, 0);
    rows[static_cast<std::size_t>(j)] = row.data();
  }
  rs_.EncodeUpdate(count_, pkt + kFecHeaderSize, rows.data(), size);
  max_len_ = std::max(max_len_, size);
  ++count_;
  Advance();
  return kFecHeaderSize + size;
}

// Must run once ParityDue is true and before the next EncodeData, whose shard index would
// otherwise pass the last data row. Parity datagrams carry no size field of their own: the bytes
// in its place are parity over the data shards' size fields.
std::size_t FecEncoder::EncodeParity(std::uint8_t* const* out) {
  for (int j = 0; j < kParityShards; ++j) {
    std::uint8_t* p = out[j];
    PutU32(p, seqid_);
    PutU16(p + 4, kTypeParity);
    Advance();
    auto& row = parity_[static_cast<std::size_t>(j)];
    std::memcpy(p + kFecHeaderSize, row.data(), max_len_);
    // The next group starts from zero; an idle sender keeps no rows.
    std::vector<std::uint8_t>().swap(row);
  }
  const std::size_t len = kFecHeaderSize + max_len_;
  count_ = 0;
  max_len_ = 0;
  return len;
}

// FecDecoder

FecDecoder::FecDecoder() : rs_(SessionCode()), groups_(kSlots) {
  rebuilt_.reserve(kDataShards);
}

// Frees only the buffers. The id and the done and present flags stay, so late shards of a finished
// group are still recognised.
void FecDecoder::Group::Release() {
  for (auto& s : shards) s.reset();
}

FecDecoder::Group* FecDecoder::Slot(std::uint32_t id, std::uint32_t now) {
  Group* victim = nullptr;
  for (Group& g : groups_) {
    if (g.used && g.id == id) {
      // Unsigned subtraction keeps the age right when the clock wraps: 0x10 - 0xFFFFFFF0 is 32.
      // Age is checked only when the same id turns up again.
      if (now - g.first_seen > kFecExpiryMs) {
        g.used = false;  // left over from long ago: start afresh
        victim = &g;
        break;
      }
      return &g;
    }
  }
  if (victim == nullptr) {
    for (Group& g : groups_) {
      if (!g.used) {
        victim = &g;
        break;
      }
      // With no free slot, the group furthest behind on the circle gives way, finished or not.
      if (victim == nullptr || GroupDiff(g.id, victim->id) < 0) victim = &g;
    }
  }
  victim->used = true;
  victim->done = false;
  victim->id = id;
  victim->first_seen = now;
  victim->count = 0;
  // lens needs no reset, because it is read only where present is true.
  victim->present.fill(false);
  victim->Release();
  return victim;
}

const std::vector<FecDecoder::Rebuilt>& FecDecoder::Input(const std::uint8_t* pkt,
                                                          std::size_t len, std::uint32_t now) {
  rebuilt_.clear();
  // The previous result points into this group's buffers, so they are freed only now, even if the
  // new datagram is then dropped.
  if (rebuilt_group_ != nullptr) {
    rebuilt_group_->Release();
    rebuilt_group_ = nullptr;
  }
  if (len < kFecOverhead || len > kMaxDatagram) {
    ++stats_.dropped;
    return rebuilt_;
  }
  const std::uint32_t seqid = GetU32(pkt);
  const bool parity = GetU16(pkt + 4) == kTypeParity;
  // seqids from kSeqWrap up would give the group id kGroups, which is off the circle.
  if (seqid >= kSeqWrap) {
    ++stats_.dropped;
    return rebuilt_;
  }
  // seqid 36 is group 2, position 10: its first parity shard.
  const int pos = static_cast<int>(seqid % kTotalShards);
  const std::uint32_t id = seqid / kTotalShards;
  if (parity) {
    ++stats_.parity_shards;
  } else {
    ++stats_.data_shards;
  }
  if (parity != (pos >= kDataShards)) {  // not aligned with our 10+3 layout
    ++stats_.dropped;
    return rebuilt_;
  }
  // The first shard sets the reference point. Measured from 0 instead, a stream joined in the
  // upper half of the id range would look stale.
  if (!have_newest_) {
    have_newest_ = true;
    newest_ = id;
  }
  const std::int64_t d = GroupDiff(id, newest_);
  // With newest_ at 10, groups 7 to 10 are accepted and group 6 is dropped.
  if (d < -(kSlots - 1)) {  // too far behind to be rebuilt any more
    ++stats_.dropped;
    return rebuilt_;
  }
  if (d > 0) newest_ = id;
  Group* g = Slot(id, now);
  const auto p = static_cast<std::size_t>(pos);
  // Duplicates, and shards arriving after the group is finished, are ignored without counting as
  // dropped.
  if (g->done || g->present[p]) return rebuilt_;
  const std::size_t body = len - kFecHeaderSize;  // size field + KCP bytes (+ padding)
  g->shards[p] = std::make_unique_for_overwrite<std::uint8_t[]>(body);
  std::memcpy(g->shards[p].get(), pkt + kFecHeaderSize, body);
  g->lens[p] = body;
  g->present[p] = true;
  if (++g->count >= kDataShards) Rebuild(*g);
  return rebuilt_;
}

// Called with ten distinct shards present. If a data shard is missing, at least one parity shard
// is among them, and the sender made that as long as the group's longest data shard, so max_len
// also covers the missing one.
void FecDecoder::Rebuild(Group& g) {
  g.done = true;  // the group is finished either way
  bool all_data = true;
  for (int i = 0; i < kDataShards; ++i) all_data = all_data && g.present[static_cast<std::size_t>(i)];
  if (all_data) {
    g.Release();
    return;
  }
  std::size_t max_len = 0;
  for (int i = 0; i < kTotalShards; ++i) {
    if (g.present[static_cast<std::size_t>(i)]) max_len = std::max(max_len, g.lens[static_cast<std::size_t>(i)]);
  }
  // Every shard padded to the longest; the missing ones get room.
  std::array<std::uint8_t*, kTotalShards> ptrs{};
  for (int i = 0; i < kTotalShards; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (!g.present[k] || g.lens[k] < max_len) {
      auto s = std::make_unique<std::uint8_t[]>(max_len);  // zeroed
      if (g.present[k]) std::memcpy(s.get(), g.shards[k].get(), g.lens[k]);
      g.shards[k] = std::move(s);
    }
    ptrs[k] = g.shards[k].get();
  }
  rebuilt_group_ = &g;
  if (!rs_.Reconstruct(ptrs.data(), g.present.data(), max_len)) {
    ++stats_.errors;
    return;
  }
  for (int i = 0; i < kDataShards; ++i) {
    if (g.present[static_cast<std::size_t>(i)]) continue;
    const std::uint8_t* s = g.shards[static_cast<std::size_t>(i)].get();
    // The size counts its own two bytes, so 102 yields 100 KCP bytes from s + 2. An impossible
    // value skips this shard only.
    const std::size_t size = GetU16(s);
    if (size < 2 || size > max_len) {
      ++stats_.errors;
      continue;
    }
    ++stats_.recovered;
    rebuilt_.push_back(Rebuilt{s + 2, size - 2});
  }
}

}  // namespace torva::transport::kcp
