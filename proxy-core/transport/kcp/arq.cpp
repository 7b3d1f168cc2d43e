#include "transport/kcp/arq.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace torva::transport::kcp {

namespace {

// Bits of probe_. They can be set together, and Flush clears both after sending.
constexpr std::uint32_t kAskSend = 1;  // a WASK is due
constexpr std::uint32_t kAskTell = 2;  // a WINS is due
constexpr std::uint32_t kMaxDatagram = 1500;

// Sequence and time comparisons use the signed 32-bit difference.
inline std::int32_t Diff(std::uint32_t a, std::uint32_t b) {
  // Stays right across wrap-around while the two values are less than 2^31 apart: Diff(2,
  // 0xFFFFFFFF) is 3, so 2 counts as later.
  return static_cast<std::int32_t>(a - b);
}

}  // namespace

void EncodeHeader(std::uint8_t* p, const SegmentHeader& h) {
  PutU32(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  PutU16(p + 6, h.wnd);
  PutU32(p + 8, h.ts);
  PutU32(p + 12, h.sn);
  PutU32(p + 16, h.una);
  PutU32(p + 20, h.len);
}

SegmentHeader DecodeHeader(const std::uint8_t* p) {
  SegmentHeader h;
  h.conv = GetU32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = GetU16(p + 6);
  h.ts = GetU32(p + 8);
  h.sn = GetU32(p + 12);
  h.una = GetU32(p + 16);
  h.len = GetU32(p + 20);
  return h;
}

Kcp::Kcp(std::uint32_t conv, KcpConfig cfg, KcpOutput* out)
    : conv_(conv),
      cfg_(cfg),
      out_(out),
      mss_(cfg.mtu - static_cast<std::uint32_t>(kHeaderSize)),
      told_wnd_(cfg.rcv_wnd),
      rx_rto_(cfg.rto_initial) {}

// A segment sits in exactly one of these containers at a time, so each is freed once.
Kcp::~Kcp() {
  for (Segment* s : snd_queue_) FreeSegment(s);
  for (Segment* s : snd_buf_) FreeSegment(s);
  for (Segment* s : rcv_queue_) FreeSegment(s);
  for (Segment* s : rcv_slots_) {
    if (s != nullptr) FreeSegment(s);
  }
}

std::uint32_t Kcp::SegmentCapacity() const {
  // With the default mtu this is max(1318, 1476) = 1476.
  return std::max<std::uint32_t>(mss_, kMaxDatagram - static_cast<std::uint32_t>(kHeaderSize));
}

Kcp::Segment* Kcp::NewSegment(std::uint32_t cap) {
  void* p = ::operator new(sizeof(Segment) + cap);
  auto* s = new (p) Segment{};
  s->data = reinterpret_cast<std::uint8_t*>(s + 1);
  return s;
}

void Kcp::FreeSegment(Segment* s) {
  // The segment was built by placement new, so its destructor is called by hand; the payload goes
  // with the same block.
  s->~Segment();
  ::operator delete(static_cast<void*>(s));
}

// Only marks the probe; Check then reports the next tick, and Flush sends it.
void Kcp::AskWindow() { probe_ |= kAskSend; }

void Kcp::Trim() {
  // Swapping with a fresh vector releases the memory, which clear() would keep. An empty ring is
  // fine because users test slots_used_ before indexing, and ParseData allocates it again.
  if (acks_.empty()) std::vector<Ack>().swap(acks_);
  if (slots_used_ == 0) std::vector<Segment*>().swap(rcv_slots_);
}

// Counts only the in-order queue, not early segments in the ring. The header field has 16 bits, so
// rcv_wnd must fit in them.
std::uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() >= cfg_.rcv_wnd) return 0;
  return static_cast<std::uint16_t>(cfg_.rcv_wnd - rcv_queue_.size());
}

std::size_t Kcp::Send(const std::uint8_t* data, std::size_t len) {
  std::size_t taken = 0;
  // Stream mode: top up the last segment that has not left yet.
  if (!snd_queue_.empty() && len > 0) {
    // Queued segments have no number yet and were allocated with room for a full mss, so they can
    // still grow. With an mss of 1318, sending 1000 and then 500 bytes puts 318 into the first
    // segment and 182 into a new one.
    Segment* last = snd_queue_.back();
    if (last->len < mss_) {
      const std::size_t n = std::min<std::size_t>(mss_ - last->len, len);
      std::memcpy(last->data + last->len, data, n);
      last->len += static_cast<std::uint32_t>(n);
      taken += n;
    }
  }
  while (taken < len && !SendQueueFull()) {
    Segment* s = NewSegment(mss_);
    const std::size_t n = std::min<std::size_t>(mss_, len - taken);
    std::memcpy(s->data, data + taken, n);
    s->len = static_cast<std::uint32_t>(n);
    snd_queue_.push_back(s);
    taken += n;
  }
  return taken;
}

std::size_t Kcp::Recv(std::uint8_t* buf, std::size_t len) {
  const bool was_full = rcv_queue_.size() >= cfg_.rcv_wnd;
  std::size_t copied = 0;
  while (!rcv_queue_.empty()) {
    Segment* s = rcv_queue_.front();
    const std::size_t left = s->len - rcv_head_off_;
    if (left > 0) {
      if (copied == len) break;
      const std::size_t n = std::min(left, len - copied);
      std::memcpy(buf + copied, s->data + rcv_head_off_, n);
      copied += n;
      rcv_head_off_ += static_cast<std::uint32_t>(n);
      if (n < left) break;
    }
    rcv_queue_.pop_front();
    rcv_head_off_ = 0;
    FreeSegment(s);
  }
  readable_ -= copied;
  MoveToRcvQueue();
  // The peer stopped sending on our zero window: tell it the window is open.
  if (was_full && rcv_queue_.size() < cfg_.rcv_wnd) probe_ |= kAskTell;
  // A peer held back by a small window we last told it sends nothing more
  // until it hears of the room made here; left to the next tick, a window
  // drained at once still waits up to an interval, and the stream runs at
  // one window per interval. A quarter of the window reopened is told now.
  if (WndUnused() >= told_wnd_ + cfg_.rcv_wnd / 4) {
    probe_ |= kAskTell;
    want_flush_ = true;
  }
  return copied;
}

// Stops at the first gap or when the queue is full. If 6 and 7 are held and 5 arrives, ParseData
// queues 5 itself, then this moves 6 and 7 and rcv_nxt_ becomes 8.
void Kcp::MoveToRcvQueue() {
  while (slots_used_ > 0 && rcv_queue_.size() < cfg_.rcv_wnd) {
    Segment*& slot = rcv_slots_[rcv_nxt_ % cfg_.rcv_wnd];
    if (slot == nullptr) break;
    rcv_queue_.push_back(slot);
    readable_ += slot->len;
    slot = nullptr;
    --slots_used_;
    ++rcv_nxt_;
  }
}

// Smooths the round-trip time and its variation into the retransmission timeout. A first sample of
// 100 gives 100 + 4 * 50 = 300; a following 60 gives a mean of 95, a variation of 48 and a timeout
// of 287.
void Kcp::UpdateRtt(std::int32_t rtt) {
  if (!have_rtt_) {
    have_rtt_ = true;
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta / 8;
    if (delta < 0) delta = -delta;
    // A sample far below the mean is good news, so it gets a weight of 1/32 and hardly inflates
    // the variation.
    if (rtt < rx_srtt_ - rx_rttval_) {
      rx_rttval_ += (delta - rx_rttval_) / 32;
    } else {
      rx_rttval_ += (delta - rx_rttval_) / 4;
    }
    if (rx_srtt_ < 0) rx_srtt_ = 0;
    if (rx_rttval_ < 0) rx_rttval_ = 0;
  }
  const std::uint32_t rto = static_cast<std::uint32_t>(rx_srtt_) +
                            std::max<std::uint32_t>(cfg_.interval, 4u * rx_rttval_);
  rx_rto_ = std::clamp(rto, cfg_.rto_min, cfg_.rto_max);
}

// `una` is the next number the peer expects, so everything before it is done. Segments already
// marked acked are removed too once they reach the front.
void Kcp::ParseUna(std::uint32_t una) {
  while (!snd_buf_.empty()) {
    Segment* s = snd_buf_.front();
    if (Diff(una, s->sn) <= 0 && !s->acked) break;
    snd_buf_.pop_front();
    FreeSegment(s);
  }
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front()->sn;
}

void Kcp::ParseAck(std::uint32_t sn) {
  if (snd_buf_.empty() || Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  // snd_buf_ has no gaps in its numbers, so the offset from the front is the index; the range
  // check above keeps it in bounds. An acked segment behind an unacked one must stay in place to
  // preserve this.
  snd_buf_[sn - snd_buf_.front()->sn]->acked = true;
  ParseUna(snd_una_);
}

void Kcp::ParseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment* s : snd_buf_) {
    if (Diff(s->sn, sn) >= 0) break;
    // An ACK for a later segment hints that this one was lost. The timestamp test leaves out a
    // segment resent after the acknowledged one was sent, since its reply may still be on the way.
    if (!s->acked && Diff(ts, s->ts) >= 0) ++s->fastack;
  }
}

// The caller has checked that the number lies within rcv_wnd of rcv_nxt_, so two different pending
// segments cannot share a ring slot.
void Kcp::ParseData(const SegmentHeader& h, const std::uint8_t* payload) {
  if (h.len > SegmentCapacity()) return;
  // The next segment in order, with room to read it: straight to the queue.
  const std::size_t idx = h.sn % cfg_.rcv_wnd;
  if (slots_used_ > 0 && rcv_slots_[idx] != nullptr) return;  // a duplicate
  // The next segment also goes to the ring when the queue is full; a later Recv makes room and
  // moves it over.
  const bool in_order = h.sn == rcv_nxt_ && rcv_queue_.size() < cfg_.rcv_wnd;
  if (!in_order && rcv_slots_.empty()) rcv_slots_.assign(cfg_.rcv_wnd, nullptr);
  Segment* s = NewSegment(h.len);
  s->sn = h.sn;
  s->frg = h.frg;
  s->len = h.len;
  if (h.len > 0) std::memcpy(s->data, payload, h.len);
  if (in_order) {
    rcv_queue_.push_back(s);
    readable_ += s->len;
    ++rcv_nxt_;
  } else {
    rcv_slots_[idx] = s;
    ++slots_used_;
  }
  MoveToRcvQueue();
}

Kcp::InputResult Kcp::Input(const std::uint8_t* data, std::size_t len, std::uint32_t now,
                            bool direct) {
  if (len < kHeaderSize) return InputResult::kShort;
  const std::uint32_t prev_una = snd_una_;
  const std::uint32_t prev_wnd = rmt_wnd_;
  bool has_ack = false;
  std::uint32_t maxack = 0, maxack_ts = 0, latest_ts = 0;
  InputResult result = InputResult::kOk;
  while (len >= kHeaderSize) {
    const SegmentHeader h = DecodeHeader(data);
    if (h.conv != conv_) {
      result = InputResult::kBadConv;
      break;
    }
    if (h.len > len - kHeaderSize) {
      result = InputResult::kBadLength;
      break;
    }
    if (h.cmd < kCmdPush || h.cmd > kCmdWins) {
      result = InputResult::kBadCmd;
      break;
    }
    if (direct) rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    switch (h.cmd) {
      case kCmdAck:
        ParseAck(h.sn);
        if (!has_ack || Diff(h.sn, maxack) > 0) {
          maxack = h.sn;
          maxack_ts = h.ts;
        }
        latest_ts = h.ts;
        has_ack = true;
        break;
      case kCmdPush:
        if (Diff(h.sn, rcv_nxt_ + cfg_.rcv_wnd) < 0) {
          acks_.push_back(Ack{h.sn, h.ts});
          if (Diff(h.sn, rcv_nxt_) >= 0) ParseData(h, data + kHeaderSize);
        }
        break;
      case kCmdWask:
        probe_ |= kAskTell;
        break;
      default:  // WINS: the window was taken from the header above
        break;
    }
    data += kHeaderSize + h.len;
    len -= kHeaderSize + h.len;
  }
  if (has_ack) {
    ParseFastAck(maxack, maxack_ts);
    if (direct && Diff(now, latest_ts) >= 0) UpdateRtt(Diff(now, latest_ts));
  }
  // Acknowledged data makes room for queued segments. With nothing queued,
  // the ACKs this datagram calls for wait for our next write (a reply
  // usually follows at once) or the next tick, not a datagram of their own.
  if (snd_una_ != prev_una && !snd_queue_.empty()) want_flush_ = true;
  // A window that grew lets queued segments go now, not at the next tick.
  if (rmt_wnd_ > prev_wnd && !snd_queue_.empty()) want_flush_ = true;
  if (acks_.size() >= cfg_.ack_flush_threshold) want_flush_ = true;
  return result;
}

void Kcp::Append(const SegmentHeader& h, const std::uint8_t* payload) {
  const std::size_t need = kHeaderSize + h.len;
  // A segment is never split over datagrams. With an mtu of 1342, 55 bare headers fill 1320 bytes
  // and the 56th starts a new datagram.
  if (buf_ != nullptr && buf_len_ + need > cfg_.mtu) EmitPending();
  if (buf_ == nullptr) {
    buf_ = out_->Buffer();
    buf_len_ = 0;
  }
  EncodeHeader(buf_ + buf_len_, h);
  if (h.len > 0) std::memcpy(buf_ + buf_len_ + kHeaderSize, payload, h.len);
  buf_len_ += need;
}

void Kcp::EmitPending() {
  if (buf_ != nullptr && buf_len_ > 0) out_->Emit(buf_, buf_len_);
  buf_ = nullptr;
  buf_len_ = 0;
}

void Kcp::Flush(std::uint32_t now) {
  last_flush_ = now;
  flushed_once_ = true;
  want_flush_ = false;

  SegmentHeader h;
  h.conv = conv_;
  h.cmd = kCmdAck;
  h.wnd = WndUnused();
  told_wnd_ = h.wnd;
  h.una = rcv_nxt_;

  // ACKs below our una say nothing the una does not; keep only the last.
  for (std::size_t i = 0; i < acks_.size(); ++i) {
    if (Diff(acks_[i].sn, rcv_nxt_) >= 0 || i + 1 == acks_.size()) {
      h.sn = acks_[i].sn;
      h.ts = acks_[i].ts;
      Append(h, nullptr);
    }
  }
  acks_.clear();

  // Probe a zero window, backing off.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = cfg_.probe_first;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, cfg_.probe_max);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (probe_ & kAskSend) {
    h.cmd = kCmdWask;
    Append(h, nullptr);
  }
  if (probe_ & kAskTell) {
    h.cmd = kCmdWins;
    Append(h, nullptr);
  }
  probe_ = 0;

  // No congestion window: the peer's window and ours bound the flight.
  const std::uint32_t cwnd = std::min(cfg_.snd_wnd, rmt_wnd_);
  std::size_t added = 0;
  while (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment* s = snd_queue_.front();
    snd_queue_.pop_front();
    s->sn = snd_nxt_++;
    snd_buf_.push_back(s);
    ++added;
  }

  const std::uint32_t resent = cfg_.fast_resend;
  h.cmd = kCmdPush;
  for (Segment* s : snd_buf_) {
    if (s->acked) continue;
    bool send = false;
    if (s->xmit == 0) {
      send = true;
      s->rto = rx_rto_;
      s->resendts = now + s->rto;
    } else if (Diff(now, s->resendts) >= 0) {
      send = true;
      ++retrans_;
      s->rto += cfg_.nodelay ? rx_rto_ / 2 : std::max(s->rto, rx_rto_);
      s->rto = std::min(s->rto, cfg_.rto_max);
      s->resendts = now + s->rto;
    } else if (resent != 0 && (s->fastack >= resent || (s->fastack > 0 && added == 0))) {
      send = true;
      ++retrans_;
      s->fastack = 0;
      s->resendts = now + s->rto;
    }
    if (!send) continue;
    ++s->xmit;
    s->ts = now;
    h.sn = s->sn;
    h.ts = now;
    h.frg = 0;
    h.len = s->len;
    Append(h, s->data);
    if (s->xmit >= cfg_.dead_link) dead_ = true;
  }
  EmitPending();
}

std::uint32_t Kcp::Check(std::uint32_t now) const {
  std::int32_t best = -1;  // ms from now; -1: nothing due
  auto consider = [&best](std::int32_t d) {
    if (d < 0) d = 0;
    if (best < 0 || d < best) best = d;
  };
  // Queued ACKs, probes and sendable segments go out at the next tick.
  const std::int32_t tick =
      flushed_once_ ? std::max<std::int32_t>(0, Diff(last_flush_ + cfg_.interval, now)) : 0;
  if (!acks_.empty() || probe_ != 0) consider(tick);
  const std::uint32_t cwnd = std::min(cfg_.snd_wnd, rmt_wnd_);
  if (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) consider(tick);
  for (const Segment* s : snd_buf_) {
    if (s->acked) continue;
    if (s->xmit == 0 || s->fastack > 0) {
      consider(tick);
    } else {
      consider(Diff(s->resendts, now));
    }
  }
  // A closed window matters only while data waits; without any, the conversation may go idle.
  if (rmt_wnd_ == 0 && WaitSnd() > 0) {
    consider(probe_wait_ == 0 ? tick : Diff(ts_probe_, now));
  }
  if (best < 0) return kIdle;
  std::uint32_t t = now + static_cast<std::uint32_t>(best);
  // A due time can happen to equal the kIdle marker, so it is moved one millisecond earlier.
  return t == kIdle ? t - 1 : t;
}

}  // namespace torva::transport::kcp
