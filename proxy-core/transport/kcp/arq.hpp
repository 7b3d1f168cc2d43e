// The KCP ARQ protocol engine: segments, acknowledgements, retransmission and
// windows of one conversation. Plain C++ without I/O or clocks: the caller
// passes the current time (ms, any monotonic u32 clock) to every call and
// takes the datagrams it emits through a KcpOutput. Not thread-safe; the
// owner serialises calls.
//
// Run in stream mode: Send appends to a byte stream (topping up the last
// unsent segment), Recv hands out the received bytes in order, and frg > 0
// segments from a peer are simply concatenated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace torva::transport::kcp {

inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWask = 83;
inline constexpr std::uint8_t kCmdWins = 84;
inline constexpr std::size_t kHeaderSize = 24;

// The 24-byte segment header, all fields little-endian on the wire.
struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
};

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Writes the header at p (24 bytes).
void EncodeHeader(std::uint8_t* p, const SegmentHeader& h);
// Reads the header at p (24 bytes available).
SegmentHeader DecodeHeader(const std::uint8_t* p);

// Where the engine's datagrams go. Buffer() gives room for the next datagram
// (at least mtu bytes, with kHeadroom writable bytes in front for framing);
// Emit hands over the datagram written there.
class KcpOutput {
 public:
  static constexpr std::size_t kHeadroom = 8;
  virtual ~KcpOutput() = default;
  virtual std::uint8_t* Buffer() = 0;
  virtual void Emit(std::uint8_t* data, std::size_t len) = 0;
};

struct KcpConfig {
  std::uint32_t mtu = 1342;  // KCP bytes per datagram
  std::uint32_t snd_wnd = 1024;
  std::uint32_t rcv_wnd = 1024;
  std::uint32_t interval = 10;
  bool nodelay = true;
  std::uint32_t fast_resend = 2;
  std::uint32_t rto_initial = 200;
  std::uint32_t rto_min = 30;
  std::uint32_t rto_max = 60000;
  std::uint32_t dead_link = 20;  // transmissions of one segment
  std::uint32_t probe_first = 7000;
  std::uint32_t probe_max = 120000;
  // Pending ACKs that make Input ask for an ACK flush at once.
  std::uint32_t ack_flush_threshold = 1342 / 24;
};

class Kcp {
 public:
  static constexpr std::uint32_t kIdle = 0xFFFFFFFF;

  Kcp(std::uint32_t conv, KcpConfig cfg, KcpOutput* out);
  ~Kcp();
  Kcp(const Kcp&) = delete;
  Kcp& operator=(const Kcp&) = delete;

  std::uint32_t conv() const { return conv_; }
  std::uint32_t mss() const { return mss_; }

  // Appends bytes to the stream; returns how many were taken (all of them,
  // unless the send queue is at its limit of 2 x snd_wnd segments).
  std::size_t Send(const std::uint8_t* data, std::size_t len);
  // Copies received in-order bytes out; 0 when none are ready.
  std::size_t Recv(std::uint8_t* buf, std::size_t len);
  // Bytes ready for Recv.
  std::size_t Readable() const { return readable_; }

  enum class InputResult { kOk, kShort, kBadConv, kBadLength, kBadCmd };
  // One datagram's KCP bytes. `direct`: false for datagrams rebuilt by FEC,
  // whose window and RTT information is not used.
  InputResult Input(const std::uint8_t* data, std::size_t len, std::uint32_t now, bool direct);
  // After a batch of Input calls: whether our in-flight data moved (flush
  // now, and writers may continue), the peer's window grew for queued data,
  // or enough ACKs are pending; after Recv: whether the peer is to hear at
  // once of the window it reopened.
  bool WantsFlush() const { return want_flush_; }
  // Asks the peer for its window (a window probe) at the next flush; any
  // live KCP peer answers with its window.
  void AskWindow();

  // Emits everything due: ACKs, probes, new and resent segments.
  void Flush(std::uint32_t now);
  // The earliest time Flush has something to do, or kIdle.
  std::uint32_t Check(std::uint32_t now) const;

  // Segments queued or in flight.
  std::size_t WaitSnd() const { return snd_queue_.size() + snd_buf_.size(); }
  bool SendQueueFull() const { return WaitSnd() >= 2 * static_cast<std::size_t>(cfg_.snd_wnd); }
  // Every sent byte acknowledged and nothing queued.
  bool AllAcked() const { return WaitSnd() == 0; }
  // A segment reached the dead-link number of transmissions.
  bool Dead() const { return dead_; }
  // Sent segments not yet acknowledged.
  bool InFlight() const { return !snd_buf_.empty(); }
  // Segments taken in whose ACKs have not been sent yet.
  bool OwesAcks() const { return !acks_.empty(); }
  // A window probe or answer waits for the next flush.
  bool WantsProbe() const { return probe_ != 0; }
  // Gives back what bookkeeping grew to during a burst (ACK list, the
  // out-of-order ring) once it is empty; for an idle conversation.
  void Trim();

  std::uint32_t rto() const { return rx_rto_; }
  std::uint32_t rmt_wnd() const { return rmt_wnd_; }
  std::uint64_t retransmissions() const { return retrans_; }

 private:
  struct Segment {
    std::uint32_t sn = 0, ts = 0, resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::uint8_t frg = 0;
    bool acked = false;
    bool fast_ts_ok = false;
    std::uint32_t len = 0;
    std::uint8_t* data = nullptr;  // follows the segment in its allocation
  };
  struct Ack {
    std::uint32_t sn, ts;
  };

  // The largest payload a segment may carry: our MSS, or the most a
  // 1500-byte datagram from a peer with another MTU can carry.
  std::uint32_t SegmentCapacity() const;
  // One allocation per segment with room for `cap` payload bytes; nothing
  // is pooled, so an idle conversation holds no segment memory.
  static Segment* NewSegment(std::uint32_t cap);
  static void FreeSegment(Segment* s);
  std::uint16_t WndUnused() const;
  void UpdateRtt(std::int32_t rtt);
  void ParseUna(std::uint32_t una);
  void ParseAck(std::uint32_t sn);
  void ParseFastAck(std::uint32_t sn, std::uint32_t ts);
  void ParseData(const SegmentHeader& h, const std::uint8_t* payload);
  void MoveToRcvQueue();
  // Appends a segment header (+ payload) to the datagram being built.
  void Append(const SegmentHeader& h, const std::uint8_t* payload);
  void EmitPending();

  const std::uint32_t conv_;
  const KcpConfig cfg_;
  KcpOutput* const out_;
  const std::uint32_t mss_;

  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t rmt_wnd_ = 32;
  std::uint32_t told_wnd_;  // the window our last flush announced
  std::int32_t rx_srtt_ = 0, rx_rttval_ = 0;
  bool have_rtt_ = false;
  std::uint32_t rx_rto_;
  std::uint32_t probe_ = 0, ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t last_flush_ = 0;
  bool flushed_once_ = false;
  bool dead_ = false;
  bool want_flush_ = false;
  std::uint64_t retrans_ = 0;

  std::deque<Segment*> snd_queue_;
  std::deque<Segment*> snd_buf_;  // contiguous sn from snd_una_
  std::vector<Segment*> rcv_slots_;  // ring by sn % rcv_wnd, out of order; empty until needed
  std::size_t slots_used_ = 0;
  std::deque<Segment*> rcv_queue_;   // in order, not yet read
  std::uint32_t rcv_head_off_ = 0;   // bytes of rcv_queue_.front() already read
  std::size_t readable_ = 0;
  std::vector<Ack> acks_;

  std::uint8_t* buf_ = nullptr;  // the datagram being built
  std::size_t buf_len_ = 0;
};

}  // namespace torva::transport::kcp
