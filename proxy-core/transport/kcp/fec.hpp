// Reed-Solomon forward error correction over KCP datagrams: every datagram
// becomes a data shard with a 8-byte header (seqid, type, size), every 10
// data shards are followed by 3 parity shards, and a receiver rebuilds lost
// data shards of a group from any 10 shards of it.
//
// The code is the systematic Vandermonde-derived one over GF(2^8) with
// polynomial 0x11D (E = V * T^-1); ISA-L does the byte kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace torva::transport::kcp {

inline constexpr int kDataShards = 10;
inline constexpr int kParityShards = 3;
inline constexpr int kTotalShards = kDataShards + kParityShards;
// seqids run 0 .. kSeqWrap-1: the largest multiple of 13 below 2^32.
inline constexpr std::uint32_t kSeqWrap = 0xFFFFFFFFu / kTotalShards * kTotalShards;
inline constexpr std::uint16_t kTypeData = 0x00F1;
inline constexpr std::uint16_t kTypeParity = 0x00F2;
inline constexpr std::uint16_t kTypeOob = 0x00F3;
inline constexpr std::size_t kFecHeaderSize = 6;  // seqid + type
inline constexpr std::size_t kFecOverhead = 8;    // + size field
inline constexpr std::size_t kMaxDatagram = 1500;

class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);

  int data() const { return k_; }
  int parity() const { return m_; }
  // Row r (0 .. data+parity-1), column c of the encoding matrix.
  std::uint8_t Coef(int r, int c) const { return matrix_[static_cast<std::size_t>(r * k_ + c)]; }

  // parity[j][0..len) from data[0..k)[0..len).
  void Encode(std::uint8_t* const* data, std::uint8_t* const* parity, std::size_t len) const;
  // Adds data shard `index` (len bytes, zero beyond) into parity[j][0..len).
  void EncodeUpdate(int index, const std::uint8_t* data, std::uint8_t* const* parity,
                    std::size_t len) const;
  // shards[0..k+m) of len bytes each; fills the data shards not `present`
  // from the present ones. False when fewer than k are present.
  bool Reconstruct(std::uint8_t* const* shards, const bool* present, std::size_t len) const;

 private:
  int k_, m_;
  std::vector<std::uint8_t> matrix_;  // (k+m) x k
  std::vector<std::uint8_t> parity_tables_;
};

// The sending side of one session: frames KCP datagrams and makes parity.
// Each data shard is folded into the parity as it leaves, so the encoder
// keeps no copies of the group's data, only the parity rows grown to the
// longest shard so far.
class FecEncoder {
 public:
  FecEncoder();

  // `pkt` holds kFecOverhead free bytes, then `kcp_len` KCP bytes. Writes
  // the header and adds the shard to the parity; returns the datagram length.
  std::size_t EncodeData(std::uint8_t* pkt, std::size_t kcp_len);
  // Whether the last data shard completed a group: then the parity shards
  // are due, before the next data shard.
  bool ParityDue() const { return count_ == kDataShards; }
  // Writes the kParityShards parity datagrams (each of the returned length)
  // into out[j] (kMaxDatagram bytes each).
  std::size_t EncodeParity(std::uint8_t* const* out);

  std::uint32_t next_seqid() const { return seqid_; }
  // For tests of the wrap.
  void set_next_seqid(std::uint32_t s) { seqid_ = s; }

 private:
  void Advance();

  const ReedSolomon& rs_;  // the shared code of kDataShards + kParityShards
  std::uint32_t seqid_ = 0;
  int count_ = 0;
  std::size_t max_len_ = 0;
  std::array<std::vector<std::uint8_t>, kParityShards> parity_;
};

struct FecStats {
  std::uint64_t data_shards = 0;
  std::uint64_t parity_shards = 0;
  std::uint64_t recovered = 0;  // data shards rebuilt and handed to KCP
  std::uint64_t errors = 0;     // rebuilt shards with an impossible size
  std::uint64_t dropped = 0;    // too short, seqid out of range, misplaced, stale
  std::uint64_t oob = 0;        // out-of-band datagrams (ignored)
};

// The receiving side of one session.
class FecDecoder {
 public:
  struct Rebuilt {
    const std::uint8_t* data;  // KCP bytes, valid until the next Input
    std::size_t len;
  };

  FecDecoder();

  // One FEC-framed datagram (type F1 or F2, at least 8 bytes). Returns the
  // data shards it made recoverable, trimmed to their size field.
  const std::vector<Rebuilt>& Input(const std::uint8_t* pkt, std::size_t len, std::uint32_t now);
  const FecStats& stats() const { return stats_; }
  FecStats& stats() { return stats_; }

 private:
  static constexpr int kSlots = 4;  // groups kept: the newest and 3 behind
  // Shards are stored at their own length and only until their group is
  // finished, so a quiet session holds little more than its last few.
  struct Group {
    bool used = false;
    bool done = false;
    std::uint32_t id = 0;
    std::uint32_t first_seen = 0;
    int count = 0;
    std::array<bool, kTotalShards> present{};
    std::array<std::size_t, kTotalShards> lens{};
    std::array<std::unique_ptr<std::uint8_t[]>, kTotalShards> shards;
    void Release();
  };

  Group* Slot(std::uint32_t id, std::uint32_t now);
  void Rebuild(Group& g);

  const ReedSolomon& rs_;  // the shared code of kDataShards + kParityShards
  bool have_newest_ = false;
  std::uint32_t newest_ = 0;
  std::vector<Group> groups_;
  std::vector<Rebuilt> rebuilt_;
  Group* rebuilt_group_ = nullptr;  // holds rebuilt_'s bytes until the next Input
  FecStats stats_;
};

}  // namespace torva::transport::kcp
