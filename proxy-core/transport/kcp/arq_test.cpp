#include "transport/kcp/arq.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace torva::transport::kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects emitted datagrams.
class Capture final : public KcpOutput {
 public:
  std::uint8_t* Buffer() override { return buf_ + kHeadroom; }
  // Copies the bytes, because buf_ is the one buffer handed out for every datagram and the next
  // one overwrites it.
  void Emit(std::uint8_t* data, std::size_t len) override { sent.emplace_back(data, data + len); }
  std::vector<Bytes> sent;

 private:
  std::uint8_t buf_[1600];
};

std::vector<SegmentHeader> Segments(const Bytes& d) {
  std::vector<SegmentHeader> out;
  std::size_t off = 0;
  while (d.size() - off >= kHeaderSize) {
    out.push_back(DecodeHeader(d.data() + off));
    off += kHeaderSize + out.back().len;
  }
  return out;
}

// Two engines and a wire between them with a manual clock; `drop` decides
// per datagram (direction 0: a -> b).
struct Pair {
  std::uint32_t now = 1000;
  Capture out_a, out_b;
  // The engines are given pointers to the captures, so the captures are declared first: built
  // before the engines, destroyed after them.
  Kcp a, b;
  std::function<bool(int dir, const Bytes&)> drop = [](int, const Bytes&) { return false; };

  explicit Pair(KcpConfig cfg = {}) : a(42, cfg, &out_a), b(42, cfg, &out_b) {}

  // Delivers what each side sent; returns the number of datagrams moved.
  int Deliver() {
    int moved = 0;
    // Direction 0 goes first and b's batch is taken only afterwards, so anything b emitted while
    // receiving would travel back in the same call.
    for (int dir = 0; dir < 2; ++dir) {
      auto& from = dir == 0 ? out_a : out_b;
      Kcp& to = dir == 0 ? b : a;
      auto batch = std::move(from.sent);
      from.sent.clear();
      for (const auto& d : batch) {
        ++moved;
        if (drop(dir, d)) continue;
        EXPECT_EQ(to.Input(d.data(), d.size(), now, true), Kcp::InputResult::kOk);
      }
    }
    return moved;
  }
  // Runs both engines the way a session does, for `ms` milliseconds.
  void Run(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; ++t) {
      for (Kcp* k : {&a, &b}) {
        const std::uint32_t due = k->Check(now);
        // The signed difference stays right when the 32-bit clock wraps: now 5 against due
        // 0xFFFFFFFE gives 7, so the timer is due. kIdle is ruled out first because it is not a
        // time.
        if (k->WantsFlush() || (due != Kcp::kIdle && static_cast<std::int32_t>(now - due) >= 0)) {
          k->Flush(now);
        }
      }
      Deliver();
      ++now;
    }
  }
  Bytes ReadAll(Kcp& k) {
    Bytes got(k.Readable());
    got.resize(k.Recv(got.data(), got.size()));
    return got;
  }
};

// Repeatable bytes in which a misplaced block shows. i * 7 alone repeats every 256 bytes; i >> 8
// shifts each block by one, so with seed 1 byte 0 is 1 and byte 256 is 1 + 1792 + 1, which the
// cast makes 2.
Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// The bytes of the multi-byte fields all differ, so a swapped field or byte order shows. For
// example, ts 0x0A090807 must come out as 07 08 09 0A at offsets 8 to 11.
TEST(Segment, HeaderIsLittleEndianAtFixedOffsets) {
  SegmentHeader h{0x04030201, kCmdPush, 0, 0x0605, 0x0A090807, 0x0E0D0C0B, 0x1211100F, 0x16151413};
  std::uint8_t p[24];
  EncodeHeader(p, h);
  const Bytes want = {0x01, 0x02, 0x03, 0x04, 81,   0,    0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                      0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  EXPECT_EQ(Bytes(p, p + 24), want);
  const SegmentHeader back = DecodeHeader(p);
  EXPECT_EQ(back.conv, h.conv);
  EXPECT_EQ(back.cmd, h.cmd);
  EXPECT_EQ(back.wnd, h.wnd);
  EXPECT_EQ(back.ts, h.ts);
  EXPECT_EQ(back.sn, h.sn);
  EXPECT_EQ(back.una, h.una);
  EXPECT_EQ(back.len, h.len);
}

// 3000 bytes split as 1318 + 1318 + 364. A full datagram is 24 + 1318 = 1342 bytes, and 8 bytes of
// FEC framing bring it to 1350.
TEST(Kcp, MssLeavesRoomForFecFraming) {
  Capture c;
  Kcp k(1, KcpConfig{}, &c);
  EXPECT_EQ(k.mss(), 1318u);
  const Bytes data = Pattern(3000);
  ASSERT_EQ(k.Send(data.data(), data.size()), data.size());
  k.Flush(0);
  ASSERT_EQ(c.sent.size(), 3u);
  EXPECT_EQ(c.sent[0].size(), 1342u);
  EXPECT_EQ(c.sent[2].size(), kHeaderSize + 3000 - 2 * 1318);
  for (std::size_t i = 0; i < 3; ++i) {
    auto segs = Segments(c.sent[i]);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdPush);
    EXPECT_EQ(segs[0].frg, 0);
    EXPECT_EQ(segs[0].sn, i);
    EXPECT_EQ(segs[0].wnd, 1024);
  }
}

// Data can join a segment only while that segment is still queued. A flush in between fixes the 10
// and 90 bytes as sn 0 and 1; without one they merge into sn 2.
TEST(Kcp, StreamModeTopsUpTheLastUnsentSegment) {
  Capture c;
  Kcp k(1, KcpConfig{}, &c);
  const Bytes x = Pattern(10), y = Pattern(90, 3);
  // Sent separately: two segments.
  k.Send(x.data(), x.size());
  k.Flush(0);
  k.Send(y.data(), y.size());
  k.Flush(1);
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(Segments(c.sent[0])[0].len, 10u);
  EXPECT_EQ(Segments(c.sent[1])[0].len, 90u);
  // Queued together: one segment of 100 bytes.
  c.sent.clear();
  k.Send(x.data(), x.size());
  k.Send(y.data(), y.size());
  k.Flush(2);
  // The two earlier segments are not yet acknowledged but not due either.
  ASSERT_EQ(c.sent.size(), 1u);
  auto segs = Segments(c.sent[0]);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].len, 100u);
  EXPECT_EQ(segs[0].sn, 2u);
}

TEST(Kcp, StreamReassemblyAcrossSegmentsAndFragments) {
  Pair p;
  const Bytes data = Pattern(200000);
  std::size_t sent = 0;
  Bytes got;
  for (int round = 0; round < 2000 && got.size() < data.size(); ++round) {
    // Send may accept less than it is offered, so sent advances by its result. At 7000 bytes a
    // round the transfer needs at least 29 rounds; the cap of 2000 ends the test if it stalls.
    sent += p.a.Send(data.data() + sent, std::min<std::size_t>(data.size() - sent, 7000));
    p.Run(1);
    // Small reads: a segment is handed out in pieces.
    std::uint8_t buf[500];
    std::size_t n;
    while ((n = p.b.Recv(buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, data);

  // A peer in message mode sends frg 2, 1, 0: the bytes are concatenated.
  Capture c;
  Kcp k(9, KcpConfig{}, &c);
  Bytes d;
  const char* parts[] = {"abc", "defg", "h"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    Bytes seg(kHeaderSize);
    const std::string s = parts[i];
    EncodeHeader(seg.data(), {9, kCmdPush, static_cast<std::uint8_t>(2 - i), 32, 5, i, 0,
                              static_cast<std::uint32_t>(s.size())});
    seg.insert(seg.end(), s.begin(), s.end());
    d.insert(d.end(), seg.begin(), seg.end());
  }
  ASSERT_EQ(k.Input(d.data(), d.size(), 0, true), Kcp::InputResult::kOk);
  Bytes out(16);
  out.resize(k.Recv(out.data(), out.size()));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefgh");
}

TEST(Kcp, LostSegmentIsResentAfterItsRto) {
  Pair p;
  bool dropped = false;
  p.drop = [&](int dir, const Bytes&) {
    // The assignment yields true, so it records the loss and drops the datagram at once; the
    // resend then passes.
    if (dir == 0 && !dropped) return dropped = true;
    return false;
  };
  const Bytes data = Pattern(100);
  p.a.Send(data.data(), data.size());
  p.a.Flush(p.now);
  p.Deliver();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(p.b.Readable(), 0u);
  // The first RTO is 200 ms: nothing is resent before, the segment is then.
  const std::uint32_t sent_at = p.now;
  EXPECT_EQ(p.a.Check(p.now), sent_at + 200);
  // These steps flush at 1000 to 1198 and leave now at 1199. The two steps after them cover 1199
  // and 1200, and the segment goes out again at 1200.
  p.Run(199);
  EXPECT_EQ(p.b.Readable(), 0u);
  p.Run(2);
  EXPECT_EQ(p.ReadAll(p.b), data);
  EXPECT_EQ(p.a.retransmissions(), 1u);
  p.Run(20);
  EXPECT_TRUE(p.a.AllAcked());
}

// Four full segments leave as four datagrams, and sn 0 is lost while 1, 2 and 3 arrive. Their
// acknowledgements trigger the resend without the timer, and a count of one shows that the
// segments that arrived were not repeated.
TEST(Kcp, FastResendAfterTwoLaterAcks) {
  Pair p;
  // Drop the datagram carrying sn 0 once.
  bool dropped = false;
  p.drop = [&](int dir, const Bytes& d) {
    if (dir == 0 && !dropped && Segments(d)[0].cmd == kCmdPush && Segments(d)[0].sn == 0) {
      return dropped = true;
    }
    return false;
  };
  const Bytes data = Pattern(1318 * 4);
  p.a.Send(data.data(), data.size());
  p.Run(30);  // far below the 200 ms RTO
  EXPECT_EQ(p.ReadAll(p.b), data);
  EXPECT_EQ(p.a.retransmissions(), 1u);
}

// Moves datagrams by hand, because Pair::Run delivers within the same millisecond and leaves no
// round trip to measure. A round takes 40 + 40 = 80 ms, below the first RTO of 200, so no resend
// blurs the samples.
TEST(Kcp, RttShapesTheRto) {
  Pair p;
  // 40 ms each way.
  std::vector<std::pair<std::uint32_t, Bytes>> flight;
  const Bytes data = Pattern(100);
  for (int i = 0; i < 10; ++i) {
    p.a.Send(data.data(), data.size());
    p.a.Flush(p.now);
    p.now += 40;
    for (auto& d : p.out_a.sent) (void)p.b.Input(d.data(), d.size(), p.now, true);
    p.out_a.sent.clear();
    p.b.Flush(p.now);
    p.now += 40;
    for (auto& d : p.out_b.sent) (void)p.a.Input(d.data(), d.size(), p.now, true);
    p.out_b.sent.clear();
  }
  // srtt 80, rttvar small: RTO = 80 + max(10, 4 * rttvar).
  EXPECT_GE(p.a.rto(), 90u);
  EXPECT_LE(p.a.rto(), 130u);
}

TEST(Kcp, DeadLinkAfterTwentyTransmissions) {
  KcpConfig cfg;
  Pair p(cfg);
  p.drop = [](int, const Bytes&) { return true; };
  const Bytes data = Pattern(10);
  p.a.Send(data.data(), data.size());
  int steps = 0;
  while (!p.a.Dead() && steps < 100000) {
    p.Run(50);
    steps += 50;
  }
  EXPECT_TRUE(p.a.Dead());
  EXPECT_EQ(p.a.retransmissions(), 19u);
  // Waits doubling each time from 200 ms would add up to 200 * (2^19 - 1) ms, over 29 hours, so
  // this bound also shows that the timeout grows far more slowly.
  EXPECT_LT(steps, 60000);
}

// The 20 segments fit a's send window of 64 but not b's receive window of 8, so twelve stay behind
// until b is read.
TEST(Kcp, ZeroWindowIsProbedAndReopened) {
  KcpConfig cfg;
  cfg.snd_wnd = 64;
  cfg.rcv_wnd = 8;
  cfg.probe_first = 500;
  Pair p(cfg);
  const Bytes data = Pattern(1318 * 20);
  std::size_t sent = p.a.Send(data.data(), data.size());
  ASSERT_EQ(sent, data.size());
  p.Run(100);
  // b reads nothing: 8 segments fill its queue, its window is 0.
  EXPECT_EQ(p.b.Readable(), 8u * 1318);
  EXPECT_EQ(p.a.rmt_wnd(), 0u);
  // a probes after 500 ms and b answers with its (still zero) window.
  int wask = 0;
  p.drop = [&](int dir, const Bytes& d) {
    for (auto& s : Segments(d)) wask += s.cmd == kCmdWask;
    return false;
  };
  p.Run(800);
  EXPECT_GE(wask, 1);
  // Reading reopens the window with a WINS; the rest arrives.
  Bytes got;
  // One read frees at most 8 segments, so 20 need at least three rounds, each followed by time for
  // the window update and new data to cross.
  for (int i = 0; i < 200 && got.size() < data.size(); ++i) {
    Bytes chunk = p.ReadAll(p.b);
    got.insert(got.end(), chunk.begin(), chunk.end());
    p.Run(5);
  }
  EXPECT_EQ(got, data);
}

// A reader that drains a window it had let fill up tells the sender at
// once, and the sender goes on at once: left to the next tick, each
// window costs an interval and a bulk stream runs at one window per
// interval.
TEST(Kcp, DrainedWindowIsToldWithoutWaitingForTheTick) {
  KcpConfig cfg;
  cfg.snd_wnd = 64;
  cfg.rcv_wnd = 64;
  Pair p(cfg);
  const Bytes data = Pattern(1318 * 128);
  ASSERT_EQ(p.a.Send(data.data(), data.size()), data.size());
  p.Run(50);
  ASSERT_EQ(p.b.Readable(), 64u * 1318);
  ASSERT_EQ(p.a.rmt_wnd(), 0u);
  // Both have just flushed: their next ticks are an interval away.
  p.b.Flush(p.now);
  p.a.Flush(p.now);
  p.Deliver();
  Bytes got = p.ReadAll(p.b);
  int pushes = 0;
  p.drop = [&](int dir, const Bytes& d) {
    for (auto& s : Segments(d)) pushes += dir == 0 && s.cmd == kCmdPush;
    return false;
  };
  p.Run(2);
  EXPECT_EQ(p.a.rmt_wnd(), 64u);
  EXPECT_EQ(pushes, 64);
  for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
    Bytes chunk = p.ReadAll(p.b);
    got.insert(got.end(), chunk.begin(), chunk.end());
    p.Run(1);
  }
  EXPECT_EQ(got, data);
}

// Queued data makes Check return a time even before the first flush. Once it is delivered and
// acknowledged, neither side may keep a timer, or a caller sleeping until that time would wake for
// nothing.
TEST(Kcp, IdleEngineNeedsNoTimer) {
  Pair p;
  EXPECT_EQ(p.a.Check(p.now), Kcp::kIdle);
  const Bytes data = Pattern(100);
  p.a.Send(data.data(), data.size());
  EXPECT_NE(p.a.Check(p.now), Kcp::kIdle);
  p.Run(30);
  EXPECT_EQ(p.ReadAll(p.b), data);
  EXPECT_EQ(p.a.Check(p.now), Kcp::kIdle);
  EXPECT_EQ(p.b.Check(p.now), Kcp::kIdle);
}

// Segments arriving backwards and twice, with the engine trimmed between
// them: the out-of-order ones wait in the ring, duplicates are dropped, and
// the stream comes out whole once the first arrives.
TEST(Kcp, ReorderedAndDuplicatedSegmentsSurviveTrim) {
  Pair p;
  const Bytes data = Pattern(12 * p.a.mss() + 100);
  ASSERT_EQ(p.a.Send(data.data(), data.size()), data.size());
  p.a.Flush(p.now);
  auto batch = std::move(p.out_a.sent);
  ASSERT_EQ(batch.size(), 13u);
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    for (int copy = 0; copy < 2; ++copy) {
      ASSERT_EQ(p.b.Input(it->data(), it->size(), p.now, true), Kcp::InputResult::kOk);
      p.b.Trim();
      if (it + 1 != batch.rend()) {
        EXPECT_EQ(p.b.Readable(), 0u);
      }
    }
  }
  EXPECT_EQ(p.ReadAll(p.b), data);
  // Acknowledged, both sides are idle again.
  p.Run(50);
  EXPECT_TRUE(p.a.AllAcked());
  EXPECT_EQ(p.b.Check(p.now), Kcp::kIdle);
}

// una names the next sn expected, so 5 already acknowledges 0 to 4, and separate ACKs for 0 to 3
// would tell a nothing new.
TEST(Kcp, AcksBelowUnaAreThinned) {
  Pair p;
  const Bytes data = Pattern(1318 * 5);
  p.a.Send(data.data(), data.size());
  p.a.Flush(p.now);
  for (auto& d : p.out_a.sent) (void)p.b.Input(d.data(), d.size(), p.now, true);
  p.b.Flush(p.now);
  // Five in-order segments: una 5 covers them, one ACK is kept.
  ASSERT_EQ(p.out_b.sent.size(), 1u);
  auto segs = Segments(p.out_b.sent[0]);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdAck);
  EXPECT_EQ(segs[0].sn, 4u);
  EXPECT_EQ(segs[0].una, 5u);
}

// One way to spoil a valid datagram and the result Input must give. Each mangle breaks a single
// thing, so a wrong result points at one check.
struct BadInput {
  const char* name;
  std::function<void(Bytes&)> mangle;
  Kcp::InputResult want;
};

TEST(Kcp, BadDatagramsAreRejected) {
  const BadInput cases[] = {
      {"short", [](Bytes& d) { d.resize(23); }, Kcp::InputResult::kShort},
      {"other conv", [](Bytes& d) { PutU32(d.data(), 7); }, Kcp::InputResult::kBadConv},
      {"length past end", [](Bytes& d) { PutU32(d.data() + 20, 1000); },
       Kcp::InputResult::kBadLength},
      {"unknown cmd", [](Bytes& d) { d[4] = 85; }, Kcp::InputResult::kBadCmd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture out;
    Kcp k(42, KcpConfig{}, &out);
    Bytes d(kHeaderSize + 5, 'x');
    // Unmangled, this is a valid PUSH: the conv matches, sn 0 is the next expected, and len 5
    // equals the payload.
    EncodeHeader(d.data(), {42, kCmdPush, 0, 32, 0, 0, 0, 5});
    c.mangle(d);
    EXPECT_EQ(k.Input(d.data(), d.size(), 0, true), c.want);
    EXPECT_EQ(k.Readable(), 0u);
  }
}

}  // namespace
}  // namespace torva::transport::kcp
