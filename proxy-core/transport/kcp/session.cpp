#include "transport/kcp/session.hpp"

#include <sys/random.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "lookup/lookup.hpp"
#include "transport/address.hpp"
#include "transport/socket_conn.hpp"
#include "transport/udp_segment.hpp"

namespace torva::transport::kcp {

namespace {

using boost::system::error_code;
using udp = asio::ip::udp;
using Wake = asio::experimental::concurrent_channel<void(error_code)>;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBatch = 16;
constexpr Clock::duration kTombstone = std::chrono::seconds(60);
// Window probes of a quiet conversation follow each other after two
// retransmission timeouts, within these bounds: at most 250 ms apart, so a
// no-answer limit of a few seconds holds a few dozen of them.
constexpr Clock::duration kProbeEveryMin = std::chrono::milliseconds(100);
constexpr Clock::duration kProbeEveryMax = std::chrono::milliseconds(250);

std::string EndpointText(const udp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// A UDP socket shared by the sessions that send on it and the loop that
// receives on it; the descriptor closes with the last of them. Only the
// receive loop, on its strand, touches `sock`; senders use `fd`.
struct UdpSocket {
  explicit UdpSocket(udp::socket s) : sock(std::move(s)), fd(sock.native_handle()) {}
  udp::socket sock;
  const int fd;
  // A send took the error of an ICMP message that is also queued for the
  // receive loop (IP_RECVERR): the loop reads its error queue.
  std::atomic<bool> errors_queued{false};
};

// Receives up to kBatch messages per system call. With UDP_GRO on the
// socket the kernel hands over a run of equal-sized datagrams of one sender
// as one message (on loopback a segmentation-offload send arrives whole),
// which is cut back into the datagrams here: the per-datagram cost of the
// receive path is then paid per run.
class RecvBatch {
 public:
  struct Datagram {
    const std::uint8_t* data;
    std::size_t len;
    udp::endpoint from;
  };

  // Messages read without blocking (0 when none is waiting, -errno on error).
  int Receive(int fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {bufs_.get() + i * kSlotBytes, kSlotBytes};
      std::memset(&msgs_[i], 0, sizeof(msgs_[i]));
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(addrs_[i]);
      msgs_[i].msg_hdr.msg_control = ctl_[i].buf;
      msgs_[i].msg_hdr.msg_controllen = sizeof ctl_[i].buf;
    }
    int n;
    do {
      n = ::recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
    out_.clear();
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs_[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // not one of ours
      udp::endpoint from;
      if (h.msg_namelen > 0 && h.msg_namelen <= from.capacity()) {
        std::memcpy(from.data(), &addrs_[i], h.msg_namelen);
        from.resize(h.msg_namelen);
      }
      const std::size_t len = msgs_[i].msg_len;
      std::size_t seg = GroSegment(h);
      if (seg == 0 || seg > len) seg = len;
      const std::uint8_t* p = bufs_.get() + static_cast<std::size_t>(i) * kSlotBytes;
      for (std::size_t off = 0; off < len; off += seg) {
        const std::size_t l = std::min(seg, len - off);
        // A datagram above 1500 bytes cannot be one of ours: dropped.
        if (l <= kMaxDatagram) out_.push_back(Datagram{p + off, l, from});
      }
    }
    return n;
  }
  const std::vector<Datagram>& datagrams() const { return out_; }

 private:
  // Room for one coalesced run (the kernel's limit is 64 KiB).
  static constexpr std::size_t kSlotBytes = 65536;
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
  };

  static std::size_t GroSegment(const msghdr& h) {
#if defined(UDP_GRO)
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        return seg > 0 ? static_cast<std::size_t>(seg) : 0;
      }
    }
#else
    (void)h;
#endif
    return 0;
  }

  // Not zeroed: pages a burst never reached are never touched.
  std::unique_ptr<std::uint8_t[]> bufs_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlotBytes);
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_storage, kBatch> addrs_{};
  std::array<Control, kBatch> ctl_{};
  std::vector<Datagram> out_;
};

// Batch buffers are lent per thread for the length of one receive or one
// flush, so sessions between bursts hold none of them.
template <typename T>
class ThreadPool {
 public:
  static std::unique_ptr<T> Take() {
    auto& free = List();
    if (free.empty()) return std::make_unique<T>();
    auto b = std::move(free.back());
    free.pop_back();
    return b;
  }
  static void Give(std::unique_ptr<T> b) {
    auto& free = List();
    if (b && free.size() < kKeep) free.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 2;
  static std::vector<std::unique_ptr<T>>& List() {
    thread_local std::vector<std::unique_ptr<T>> free;
    return free;
  }
};

// Datagrams of one flush, sent together.
constexpr std::size_t kSendBatch = 64;
// One UDP_SEGMENT send carries at most 64 datagrams and 64 KiB.
constexpr std::size_t kGsoMaxSegments = 64;
constexpr std::size_t kGsoMaxBytes = 65000;

struct SendSlots {
  std::array<std::array<std::uint8_t, kMaxDatagram>, kSendBatch> data;
  std::array<std::size_t, kSendBatch> lens;
};

// Frames KCP's datagrams with FEC and sends them in batches. Runs of
// equal-length datagrams go down as one segmentation-offload send (the
// kernel cuts them into the same datagrams); where the path refuses that,
// the session falls back to one message per datagram.
class Sender final : public KcpOutput {
 public:
  Sender(std::shared_ptr<UdpSocket> sock, const udp::endpoint& peer, bool connected,
         SessionStats& stats)
      : sock_(std::move(sock)), peer_(peer), connected_(connected), stats_(stats) {}

  std::uint8_t* Buffer() override {
    if (n_ == kSendBatch) Send();
    if (!slots_) slots_ = ThreadPool<SendSlots>::Take();
    return slots_->data[n_].data() + kFecOverhead;
  }

  void Emit(std::uint8_t* data, std::size_t len) override {
    slots_->lens[n_] = enc_.EncodeData(data - kFecOverhead, len);
    ++n_;
    if (enc_.ParityDue()) {
      if (n_ + kParityShards > kSendBatch) {
        Send();
        slots_ = ThreadPool<SendSlots>::Take();
      }
      std::uint8_t* out[kParityShards];
      for (int j = 0; j < kParityShards; ++j) out[j] = slots_->data[n_ + j].data();
      const std::size_t l = enc_.EncodeParity(out);
      for (int j = 0; j < kParityShards; ++j) slots_->lens[n_ + j] = l;
      n_ += kParityShards;
    }
    if (n_ == kSendBatch) Send();
  }

  // Sends what is batched. A full socket buffer drops the rest: KCP resends.
  void Send() {
    if (n_ > 0 && enabled_) SendFrom(0);
    n_ = 0;
    ThreadPool<SendSlots>::Give(std::move(slots_));
  }

  // A send on the connected socket was refused: the peer's port is closed.
  bool refused() const { return refused_; }
  int fd() const { return sock_->fd; }
  bool connected() const { return connected_; }

  void Disable() {
    enabled_ = false;
    n_ = 0;
    ThreadPool<SendSlots>::Give(std::move(slots_));
    // A dialled socket lets go of its port at once (dissolving the
    // association unbinds an automatically bound port), while the
    // descriptor stays valid for the receive loop until it ends: what the
    // server sends from now on, the answer to a closing probe among it,
    // meets a closed port.
    if (connected_) {
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      (void)::connect(sock_->fd, &unspec, sizeof unspec);
    }
  }

 private:
  // Datagrams [first, n_) as messages, each a run for one offload send.
  void SendFrom(std::size_t first) {
    std::array<mmsghdr, kSendBatch> msgs{};
    std::array<iovec, kSendBatch> iov{};
    std::array<UdpSegmentControl, kSendBatch> ctl{};
    std::array<std::size_t, kSendBatch> count{};
    std::array<std::size_t, kSendBatch> start{};
    std::size_t m = 0;
    for (std::size_t i = first; i < n_;) {
      const std::size_t len = slots_->lens[i];
      std::size_t j = i + 1;
      if (gso_) {
        std::size_t bytes = len;
        // Equal lengths, the last of a run may be shorter.
        while (j < n_ && j - i < kGsoMaxSegments && bytes + slots_->lens[j] <= kGsoMaxBytes &&
               slots_->lens[j] <= len) {
          bytes += slots_->lens[j];
          ++j;
          if (slots_->lens[j - 1] < len) break;
        }
      }
      for (std::size_t k = i; k < j; ++k) iov[k] = {slots_->data[k].data(), slots_->lens[k]};
      msghdr& h = msgs[m].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = j - i;
      if (!connected_) {
        h.msg_name = const_cast<sockaddr*>(peer_.data());
        h.msg_namelen = static_cast<socklen_t>(peer_.size());
      }
      if (j - i > 1) SetUdpSegment(h, ctl[m], static_cast<std::uint16_t>(len));
      start[m] = i;
      count[m] = j - i;
      ++m;
      i = j;
    }
    std::size_t sent = 0;
    bool retried = false;
    while (sent < m) {
      const int r = ::sendmmsg(sock_->fd, msgs.data() + sent, static_cast<unsigned>(m - sent),
                               MSG_DONTWAIT);
      if (r > 0) {
        for (int k = 0; k < r; ++k) stats_.datagrams_out += count[sent + static_cast<std::size_t>(k)];
        sent += static_cast<std::size_t>(r);
        retried = false;
        continue;
      }
      const int err = errno;
      if (r < 0 && err == EINTR) continue;
      if (!connected_ && !retried && ReportedForAnother(err)) {
        // The listener's socket is shared by every client: the error an
        // ICMP message reported (a closed client port, also queued for
        // DropRefused) fails the next send, whoever it is for, and that
        // datagram does not leave. Sent again it goes. Dropped, it cost its
        // conversation a retransmission timeout (200 ms at the start), and
        // a dropped window answer kept a closed client's session open.
        retried = true;
        sock_->errors_queued.store(true, std::memory_order_relaxed);
        continue;
      }
      if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)) {
        for (std::size_t k = sent; k < m; ++k) stats_.send_drops += count[k];
        break;
      }
      if (count[sent] > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP ||
                              err == ENOPROTOOPT || err == EMSGSIZE)) {
        // No segmentation offload on this path: plain datagrams from here.
        gso_ = false;
        SendFrom(start[sent]);
        return;
      }
      if (connected_ && err == ECONNREFUSED) {
        // Reported for an earlier datagram; the session ends, so the rest
        // need not go.
        refused_ = true;
        for (std::size_t k = sent; k < m; ++k) stats_.send_drops += count[k];
        break;
      }
      stats_.send_drops += count[sent];
      ++sent;
    }
  }

  // Errors the system reports from ICMP messages about earlier datagrams.
  static bool ReportedForAnother(int err) {
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
           err == EHOSTDOWN || err == EPROTO;
  }

  std::shared_ptr<UdpSocket> sock_;
  const udp::endpoint peer_;
  const bool connected_;
  SessionStats& stats_;
  FecEncoder enc_;
  bool enabled_ = true;
  bool refused_ = false;
  bool gso_ = true;
  std::size_t n_ = 0;
  std::unique_ptr<SendSlots> slots_;
};

// Random bytes are fetched a few hundred at a time per thread: one system
// call per 64 conversations rather than one each.
std::uint32_t RandomConv() {
  thread_local std::array<std::uint32_t, 64> pool;
  thread_local std::size_t left = 0;
  if (left == 0) {
    auto* p = reinterpret_cast<std::uint8_t*>(pool.data());
    std::size_t got = 0;
    while (got < sizeof pool) {
      const ssize_t r = ::getrandom(p + got, sizeof pool - got, 0);
      if (r > 0) got += static_cast<std::size_t>(r);
    }
    left = pool.size();
  }
  return pool[--left];
}

constexpr Clock::rep ToRep(TimePoint t) { return t.time_since_epoch().count(); }
constexpr TimePoint FromRep(Clock::rep r) { return TimePoint(Clock::duration(r)); }

}  // namespace

Error ErrDeadLink() {
  return Error("kcp: peer not responding: sent data unacknowledged", asio::error::timed_out);
}

Error ErrNoAnswer() {
  return Error("kcp: peer not responding: window probes unanswered", asio::error::timed_out);
}

// One conversation: KCP, FEC and the UDP peer, under one lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor strand, std::shared_ptr<UdpSocket> sock, udp::endpoint peer,
          bool connected, std::uint32_t conv, const KCPOptions& opts, std::string local)
      : strand_(strand),
        opts_(opts),
        local_(std::move(local)),
        remote_(EndpointText(peer)),
        epoch_(Clock::now()),
        last_recv_(epoch_),
        sender_(std::move(sock), peer, connected, stats_),
        kcp_(conv, opts.kcp, &sender_),
        timer_(strand),
        read_timer_(strand),
        write_timer_(strand),
        read_wake_(strand, 1),
        write_wake_(strand, 1) {}

  // Called (posted to the strand) once the session closes.
  void set_on_close(std::function<void()> f) { on_close_ = std::move(f); }

  std::uint32_t conv() const { return kcp_.conv(); }
  const asio::any_io_executor& strand() const { return strand_; }
  bool closed() const { return closed_flag_.load(); }
  // A dialled conversation's address is asked of its socket only when
  // wanted: most tunnels never ask.
  std::string local() const {
    if (!local_.empty()) return local_;
    std::lock_guard lk(mu_);
    return LocalLocked();
  }
  const std::string& remote() const { return remote_; }

  SessionStats Stats() const {
    std::lock_guard lk(mu_);
    SessionStats s = stats_;
    s.fec = dec_.stats();
    s.retransmissions = kcp_.retransmissions();
    return s;
  }

  // A batch of datagrams from the peer.
  void OnDatagrams(const RecvBatch::Datagram* d, std::size_t n) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    const std::uint32_t now = NowMs();
    last_recv_ = Clock::now();
    const std::size_t readable = kcp_.Readable(), unacked = kcp_.WaitSnd();
    for (std::size_t i = 0; i < n && !closed_; ++i) {
      InputLocked(d[i].data, d[i].len, now);
      // A batch may hold a whole window: its ACKs (and the segments they
      // make room for) leave as they become due, not after the last
      // datagram, so the peer's sending and ours overlap.
      if (kcp_.WantsFlush() && i + 1 < n) {
        kcp_.Flush(now);
        SendLocked();
      }
    }
    if (closed_) return;
    if (kcp_.Readable() > readable || kcp_.WaitSnd() < unacked) {
      MovedLocked();
    } else if (probes_sent_ > 0) {
      // The answer to a probe: the peer is there. The next look comes after
      // twice the quiet, so an idle conversation costs little, yet one the
      // server dropped since is still found out.
      quiet_ = std::min(quiet_ * 2, std::max(opts_.probe_after, opts_.probe_quiet_max));
      probe_due_ = Clock::now() + quiet_;
      probes_sent_ = 0;
    }
    if (kcp_.WantsFlush()) kcp_.Flush(now);
    AfterChangeLocked(now);
    SendLocked();
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) {
    auto self = shared_from_this();
    const TimePoint bound = Bound(opts_.read_timeout);
    for (;;) {
      std::optional<Result<std::size_t>> result;
      {
        std::lock_guard lk(mu_);
        const bool explicit_close = closed_ && close_error_->code() == asio::error::bad_descriptor;
        if (!explicit_close && buf.size() > 0 && kcp_.Readable() > 0) {
          const std::size_t n =
              kcp_.Recv(static_cast<std::uint8_t*>(buf.data()), buf.size());
          if (!closed_) {
            const std::uint32_t now = NowMs();
            if (kcp_.WantsFlush()) kcp_.Flush(now);  // a reopened window is announced
            AfterChangeLocked(now);
            SendLocked();
          }
          result = n;
        } else if (closed_) {
          result = *close_error_;
        } else if (buf.size() == 0) {
          result = std::size_t{0};
        } else if (auto r = WaitLocked(Earlier(read_deadline_, bound), reader_waiting_,
                                       read_timer_, read_wake_);
                   !r) {
          result = r.error();
        }
      }
      if (result) co_return std::move(*result);
      auto [ec] = co_await read_wake_.async_receive(use_nothrow);
      if (ec) {
        std::lock_guard lk(mu_);
        reader_waiting_ = false;
        co_return Error::FromCode(ec);
      }
    }
  }

  // Until Read or Write would not wait: the relay above borrows its buffer
  // only then, so an idle conversation keeps none.
  asio::awaitable<Result<void>> WaitReady(bool read) {
    auto self = shared_from_this();
    bool& waiting = read ? reader_waiting_ : writer_waiting_;
    Wake& wake = read ? read_wake_ : write_wake_;
    const TimePoint bound = Bound(read ? opts_.read_timeout : opts_.write_timeout);
    for (;;) {
      std::optional<Result<void>> result;
      {
        std::lock_guard lk(mu_);
        if (read) {
          const bool explicit_close =
              closed_ && close_error_->code() == asio::error::bad_descriptor;
          if (!explicit_close && kcp_.Readable() > 0) {
            result = Ok();
          } else if (closed_) {
            result = *close_error_;
          }
        } else if (closed_) {
          result = close_error_->IsEof() ? ErrClosed() : *close_error_;
        } else if (write_closed_) {
          result = ErrClosed();
        } else if (kcp_.WaitSnd() < opts_.kcp.snd_wnd) {
          result = Ok();
        }
        if (!result) {
          auto r = read ? WaitLocked(Earlier(read_deadline_, bound), waiting, read_timer_, wake)
                        : WaitLocked(Earlier(write_deadline_, bound), waiting, write_timer_,
                                     wake);
          if (!r) result = r.error();
        }
      }
      if (result) co_return std::move(*result);
      auto [ec] = co_await wake.async_receive(use_nothrow);
      if (ec) {
        std::lock_guard lk(mu_);
        waiting = false;
        co_return Error::FromCode(ec);
      }
    }
  }

  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) {
    auto self = shared_from_this();
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t done = 0;
    TimePoint bound = Bound(opts_.write_timeout);
    for (;;) {
      std::optional<Result<std::size_t>> result;
      {
        std::lock_guard lk(mu_);
        if (closed_) {
          result = close_error_->IsEof() ? ErrClosed() : *close_error_;
        } else if (write_closed_) {
          result = ErrClosed();
        } else {
          bool queued = false;
          while (done < buf.size() && kcp_.WaitSnd() < opts_.kcp.snd_wnd) {
            const std::size_t n = kcp_.Send(p + done, buf.size() - done);
            if (n == 0) break;
            done += n;
            queued = true;
          }
          if (queued) {
            const std::uint32_t now = NowMs();
            kcp_.Flush(now);
            SendLocked();
            MovedLocked();
            AfterChangeLocked(now);
            bound = Bound(opts_.write_timeout);  // the bound is on standing still
          }
          if (done == buf.size()) {
            result = done;
          } else if (closed_) {
            result = *close_error_;
          } else if (auto r = WaitLocked(Earlier(write_deadline_, bound), writer_waiting_,
                                         write_timer_, write_wake_);
                     !r) {
            result = r.error();
          }
        }
      }
      if (result) co_return std::move(*result);
      auto [ec] = co_await write_wake_.async_receive(use_nothrow);
      if (ec) {
        std::lock_guard lk(mu_);
        writer_waiting_ = false;
        co_return Error::FromCode(ec);
      }
    }
  }

  Result<void> SetDeadline(bool read, TimePoint t) {
    std::lock_guard lk(mu_);
    if (closed_ && close_error_->code() == asio::error::bad_descriptor) return ErrClosed();
    (read ? read_deadline_ : write_deadline_) = t;
    // A waiting operation re-checks its deadline.
    bool& waiting = read ? reader_waiting_ : writer_waiting_;
    if (waiting) {
      waiting = false;
      (read ? read_wake_ : write_wake_).try_send(error_code{});
    }
    return Ok();
  }

  Result<void> Close() {
    std::lock_guard lk(mu_);
    // ACKs still owed leave now: a peer never told its last segments
    // arrived retransmits them until its dead-link limit, to a socket that
    // is gone (a tunnel closed right after its last reply).
    //
    // A dialled conversation that has spoken also asks the peer for its
    // window. KCP carries no close, but the answer (due at the peer's next
    // tick) finds this socket closed, and the port-unreachable it meets
    // ends the peer's session at once, instead of the peer holding it,
    // and the tunnel behind it, until its own probing finds out.
    if (!closed_ && sender_.connected() && stats_.datagrams_out > 0) kcp_.AskWindow();
    if (!closed_ && (kcp_.OwesAcks() || kcp_.WantsProbe())) {
      kcp_.Flush(NowMs());
      SendLocked();
    }
    CloseLocked(ErrClosed());
    return Ok();
  }

  // Closes with `why` unless already closed (the listener's replacement).
  void CloseWith(Error why) {
    std::lock_guard lk(mu_);
    CloseLocked(std::move(why));
  }

  // The system reported `err` for the connected socket while receiving.
  void OnReceiveError(int err) {
    std::lock_guard lk(mu_);
    CloseLocked(SocketError("read", err));
  }

  Result<void> CloseWrite() {
    std::lock_guard lk(mu_);
    if (closed_) return close_error_->IsEof() ? Ok() : Result<void>(*close_error_);
    write_closed_ = true;
    AfterChangeLocked(NowMs());
    return Ok();
  }

 private:
  static TimePoint Bound(Clock::duration limit) {
    return limit == Clock::duration{} ? TimePoint{} : Clock::now() + limit;
  }
  // The earlier of two deadlines, where TimePoint{} is none.
  static TimePoint Earlier(TimePoint a, TimePoint b) {
    if (a == TimePoint{}) return b;
    if (b == TimePoint{}) return a;
    return std::min(a, b);
  }

  // The dialled socket gives up its port when the conversation closes.
  std::string LocalLocked() const {
    if (!local_.empty()) return local_;
    if (closed_) return {};
    udp::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    if (::getsockname(sender_.fd(), ep.data(), &len) != 0) return {};
    ep.resize(len);
    return EndpointText(ep);
  }

  Error SocketError(const char* op, int err) const {
    const error_code ec(err, boost::system::system_category());
    return Error(fmt::format("kcp: {} udp {}->{}: {}", op, LocalLocked(), remote_, ec.message()), ec);
  }

  // Sends what KCP emitted; a refused send on the connected socket means
  // the server's port is closed, which ends the conversation.
  void SendLocked() {
    sender_.Send();
    if (sender_.refused()) CloseLocked(SocketError("write", ECONNREFUSED));
  }

  // Traffic moved: the quiet that follows is watched afresh.
  void MovedLocked() {
    if (opts_.probe_after == Clock::duration{}) return;
    quiet_ = opts_.probe_after;
    probe_due_ = Clock::now() + quiet_;
    probes_sent_ = 0;
  }

  std::uint32_t NowMs() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count());
  }

  void InputLocked(const std::uint8_t* p, std::size_t len, std::uint32_t now) {
    ++stats_.datagrams_in;
    const std::uint16_t type = len >= kFecHeaderSize ? GetU16(p + 4) : 0;
    if (type == kTypeData || type == kTypeParity || type == kTypeOob) {
      FecStats& fs = dec_.stats();
      if (len < kFecOverhead) {
        ++fs.dropped;
        return;
      }
      if (type == kTypeOob) {  // out-of-band data is not used here
        ++fs.oob;
        return;
      }
      if (type == kTypeData && GetU32(p) < kSeqWrap) {
        (void)kcp_.Input(p + kFecOverhead, len - kFecOverhead, now, true);
      }
      for (const auto& r : dec_.Input(p, len, now)) {
        (void)kcp_.Input(r.data, r.len, now, false);
      }
      return;
    }
    ++stats_.raw_in;
    (void)kcp_.Input(p, len, now, true);
  }

  // After anything that moved KCP's state: failure checks, wake-ups, timer.
  void AfterChangeLocked(std::uint32_t now) {
    if (closed_) return;
    const TimePoint t = Clock::now();
    if (const TimePoint limit = NoAnswerLimitLocked(t); limit != TimePoint{} && t >= limit) {
      CloseLocked(kcp_.InFlight() ? ErrDeadLink() : ErrNoAnswer());
      return;
    }
    if (write_closed_ && kcp_.AllAcked()) {
      CloseLocked(Error::Eof());
      return;
    }
    if (reader_waiting_ && kcp_.Readable() > 0) {
      reader_waiting_ = false;
      read_wake_.try_send(error_code{});
    }
    if (writer_waiting_ && kcp_.WaitSnd() < opts_.kcp.snd_wnd) {
      writer_waiting_ = false;
      write_wake_.try_send(error_code{});
    }
    ScheduleLocked(now);
  }

  // Arms the update timer for the earliest of KCP's next due time and the
  // idle limit; nothing when neither is pending.
  void ScheduleLocked(std::uint32_t now) {
    std::optional<TimePoint> target;
    const std::uint32_t due = kcp_.Check(now);
    if (due != Kcp::kIdle) {
      target = Clock::now() + std::chrono::milliseconds(std::max(0, Diff(due, now)));
    } else {
      kcp_.Trim();
    }
    if (opts_.idle_timeout != Clock::duration{}) {
      const TimePoint idle = last_recv_ + opts_.idle_timeout;
      if (!target || idle < *target) target = idle;
    }
    if (probe_due_ != TimePoint{} && (!target || probe_due_ < *target)) target = probe_due_;
    if (waiting_since_ != TimePoint{}) {
      const TimePoint limit = std::max(last_recv_, waiting_since_) + opts_.no_answer_limit;
      if (!target || limit < *target) target = limit;
    }
    if (!target) return;
    if (armed_ != TimePoint{} && armed_ <= *target) return;
    armed_ = *target;
    const std::uint64_t gen = ++gen_;
    timer_.expires_at(*target);
    timer_.async_wait([w = weak_from_this(), gen](error_code) {
      if (auto self = w.lock()) self->OnTimer(gen);
    });
  }

  void OnTimer(std::uint64_t gen) {
    std::lock_guard lk(mu_);
    if (gen != gen_ || closed_) return;
    armed_ = TimePoint{};
    if (opts_.idle_timeout != Clock::duration{} && Clock::now() >= last_recv_ + opts_.idle_timeout) {
      CloseLocked(Error(fmt::format("kcp: nothing received from {} for {} s", remote_,
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        opts_.idle_timeout)
                                        .count()),
                        asio::error::timed_out));
      return;
    }
    if (probe_due_ != TimePoint{} && Clock::now() >= probe_due_) {
      kcp_.AskWindow();
      ++probes_sent_;
      // Two round trips as KCP measures them leave the answer time to
      // come; the cap keeps enough probes within the limit on a lossy link.
      const Clock::duration rtt2 = std::chrono::milliseconds(2 * std::uint64_t{kcp_.rto()});
      probe_due_ = Clock::now() + std::clamp(rtt2, kProbeEveryMin, kProbeEveryMax);
    }
    const std::uint32_t now = NowMs();
    kcp_.Flush(now);
    SendLocked();
    AfterChangeLocked(now);
  }

  // When the conversation gives up on a silent peer (none: it expects no
  // answer). It expects one while sent data is unacknowledged or window
  // probes are unanswered, and gives up once nothing at all has arrived for
  // no_answer_limit since the later of the last datagram and the start of
  // the wait. Keeps waiting_since_ up to date.
  TimePoint NoAnswerLimitLocked(TimePoint now) {
    const bool waiting = opts_.no_answer_limit != Clock::duration{} &&
                         (probes_sent_ > 0 || kcp_.InFlight());
    if (!waiting) {
      waiting_since_ = TimePoint{};
      return TimePoint{};
    }
    if (waiting_since_ == TimePoint{}) waiting_since_ = now;
    return std::max(last_recv_, waiting_since_) + opts_.no_answer_limit;
  }

  // Prepares a wait of one direction: fails on a passed deadline, else
  // arms that direction's deadline timer and marks the waiter.
  Result<void> WaitLocked(TimePoint deadline, bool& waiting, asio::steady_timer& timer,
                          Wake& wake) {
    if (deadline != TimePoint{}) {
      if (Clock::now() >= deadline) return Error::Timeout();
      timer.expires_at(deadline);
      timer.async_wait([w = weak_from_this(), &wake, &waiting](error_code ec) {
        if (ec) return;
        if (auto self = w.lock()) {
          std::lock_guard lk(self->mu_);
          if (waiting) {
            waiting = false;
            wake.try_send(error_code{});
          }
        }
      });
    }
    waiting = true;
    return Ok();
  }

  void CloseLocked(Error why) {
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true);
    close_error_ = std::move(why);
    sender_.Disable();
    ++gen_;
    armed_ = TimePoint{};
    timer_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    reader_waiting_ = writer_waiting_ = false;
    read_wake_.try_send(error_code{});
    write_wake_.try_send(error_code{});
    if (on_close_) asio::post(strand_, std::move(on_close_));
  }

  const asio::any_io_executor strand_;
  const KCPOptions opts_;
  const std::string local_, remote_;
  const TimePoint epoch_;

  mutable std::mutex mu_;
  TimePoint last_recv_;
  SessionStats stats_;
  Sender sender_;
  Kcp kcp_;
  FecDecoder dec_;
  asio::steady_timer timer_;  // KCP's updates, the idle limit and the probes
  TimePoint armed_{};
  std::uint64_t gen_ = 0;
  // Window probes of a quiet conversation: when the next is due (none:
  // not watching) and how many went unanswered.
  TimePoint probe_due_{};
  Clock::duration quiet_{};
  int probes_sent_ = 0;
  // Since when an answer is expected (none: not expecting one).
  TimePoint waiting_since_{};
  asio::steady_timer read_timer_, write_timer_;
  Wake read_wake_, write_wake_;
  bool reader_waiting_ = false, writer_waiting_ = false;
  bool write_closed_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  std::optional<Error> close_error_;
  std::function<void()> on_close_;
  // A wait that ends at its deadline comes back and fails with Timeout.
  TimePoint read_deadline_{}, write_deadline_{};
};

// KCPConnection

KCPConnection::KCPConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

KCPConnection::~KCPConnection() { (void)session_->Close(); }

Result<void> KCPConnection::Close() { return session_->Close(); }

std::string KCPConnection::LocalAddr() const { return session_->local(); }

std::string KCPConnection::RemoteAddr() const { return session_->remote(); }

asio::awaitable<Result<std::size_t>> KCPConnection::Read(asio::mutable_buffer buf) {
  return session_->Read(buf);
}

asio::awaitable<Result<std::size_t>> KCPConnection::Write(asio::const_buffer buf) {
  return session_->Write(buf);
}

asio::awaitable<Result<void>> KCPConnection::WriteTwo(asio::const_buffer head,
                                                     asio::const_buffer body) {
  constexpr std::size_t kJoinLimit = 64 * 1024;  // larger ones are not copied
  if (head.size() + body.size() > kJoinLimit) co_return co_await Connection::WriteTwo(head, body);
  std::vector<std::uint8_t> both(head.size() + body.size());
  if (head.size() > 0) std::memcpy(both.data(), head.data(), head.size());
  if (body.size() > 0) std::memcpy(both.data() + head.size(), body.data(), body.size());
  auto r = co_await session_->Write(asio::buffer(both));
  if (!r) co_return r.error();
  co_return Ok();
}

asio::awaitable<Result<void>> KCPConnection::WaitReadable() { return session_->WaitReady(true); }

asio::awaitable<Result<void>> KCPConnection::WaitWritable() { return session_->WaitReady(false); }

Result<void> KCPConnection::SetDeadline(TimePoint t) {
  if (auto r = session_->SetDeadline(true, t); !r) return r;
  return session_->SetDeadline(false, t);
}

Result<void> KCPConnection::SetReadDeadline(TimePoint t) { return session_->SetDeadline(true, t); }

Result<void> KCPConnection::SetWriteDeadline(TimePoint t) {
  return session_->SetDeadline(false, t);
}

Result<void> KCPConnection::CloseWrite() { return session_->CloseWrite(); }

std::uint32_t KCPConnection::conv() const { return session_->conv(); }

asio::any_io_executor KCPConnection::executor() const { return session_->strand(); }

SessionStats KCPConnection::Stats() const { return session_->Stats(); }

// The client

namespace {

void TuneSocket(udp::socket& s, int buffer) {
  error_code ec;
  s.non_blocking(true, ec);
#if defined(UDP_GRO)
  // Runs of datagrams come in as one message (RecvBatch cuts them apart).
  int on = 1;
  ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
#endif
  if (buffer > 0) {
    // A full window arrives in one burst. The forcing options work where
    // privileges allow and then make the plain ones (capped by the system's
    // maximum) redundant; a refusal is remembered, so each conversation pays
    // for two options only.
#if defined(SO_RCVBUFFORCE)
    static std::atomic<bool> force_refused{false};
    if (!force_refused.load(std::memory_order_relaxed)) {
      if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) ==
              0 &&
          ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) ==
              0) {
        return;
      }
      if (errno == EPERM) force_refused.store(true, std::memory_order_relaxed);
    }
#endif
    s.set_option(asio::socket_base::receive_buffer_size(buffer), ec);
    s.set_option(asio::socket_base::send_buffer_size(buffer), ec);
  }
}

asio::awaitable<void> ClientLoop(std::shared_ptr<Session> session,
                                 std::shared_ptr<UdpSocket> sock) {
  for (;;) {
    auto [ec] = co_await sock->sock.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec || session->closed()) break;
    auto batch = ThreadPool<RecvBatch>::Take();
    for (;;) {
      const int n = batch->Receive(sock->fd);
      if (n == -ECONNREFUSED) {
        // ICMP port unreachable on the connected socket: the server is
        // gone, and KCP would otherwise wait on it for ever.
        session->OnReceiveError(ECONNREFUSED);
        break;
      }
      if (n < 0) break;  // anything else: wait again rather than spin
      const auto& d = batch->datagrams();
      if (!d.empty()) session->OnDatagrams(d.data(), d.size());
      if (n < static_cast<int>(kBatch)) break;
    }
    ThreadPool<RecvBatch>::Give(std::move(batch));
    if (session->closed()) break;
  }
  // The loop's end releases the socket; the session has stopped sending.
  error_code ignored;
  sock->sock.cancel(ignored);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<KCPConnection>>> DialKCP(std::string address,
                                                               KCPOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(address);
  if (!hp) co_return Error::Format("dial udp: {}", hp.error());
  // On the lookup pool: a name that hangs holds up only this dial.
  lookup::Query query{hp->host, hp->port, lookup::SocketType::kDatagram};
  auto answer = co_await lookup::Lookup(std::move(query));
  if (answer.error) {
    co_return Error(fmt::format("dial udp: lookup {}: {}", hp->host, answer.error.message()),
                    answer.error);
  }
  if (answer.endpoints.empty()) {
    co_return Error(fmt::format("dial udp: lookup {}: no such host", hp->host),
                    asio::error::host_not_found);
  }
  const udp::endpoint peer(answer.endpoints.front().address, answer.endpoints.front().port);

  asio::any_io_executor strand = asio::make_strand(ex);
  udp::socket s(strand);
  error_code ec;
  s.open(peer.protocol(), ec);
  if (!ec) TuneSocket(s, options.socket_buffer);
  // Connected: the kernel takes replies from the dialled address only.
  if (!ec) s.connect(peer, ec);
  if (ec) co_return Error(fmt::format("dial udp {}: {}", EndpointText(peer), ec.message()), ec);
  auto sock = std::make_shared<UdpSocket>(std::move(s));
  auto session =
      std::make_shared<Session>(strand, sock, peer, true, RandomConv(), options, std::string());
  session->set_on_close([sock] {
    error_code ignored;
    sock->sock.cancel(ignored);
  });
  asio::co_spawn(strand, ClientLoop(session, sock), asio::detached);
  co_return std::make_unique<KCPConnection>(session);
}

// The listener

// Conversations opened by any of the listener's sockets, waiting for Accept.
class KCPListener::Queue {
 public:
  Queue(asio::any_io_executor ex, std::size_t backlog) : backlog_(backlog), wake_(ex, 1) {}

  // False when the backlog is full or the listener closed.
  bool Push(std::shared_ptr<Session> s) {
    std::lock_guard lk(mu_);
    if (closed_ || pending_.size() >= backlog_) return false;
    pending_.push_back(std::move(s));
    if (waiting_ > 0) wake_.try_send(error_code{});
    return true;
  }

  bool Full() const {
    std::lock_guard lk(mu_);
    return pending_.size() >= backlog_;
  }

  // Several callers may wait at once: a wake-up that one of them takes is
  // passed on while conversations are left, so none is stranded.
  asio::awaitable<Result<std::unique_ptr<KCPConnection>>> Pop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) {
          if (waiting_ > 0) wake_.try_send(error_code{});
          co_return Error("kcp: listener closed", asio::error::bad_descriptor);
        }
        if (!pending_.empty()) {
          auto s = std::move(pending_.front());
          pending_.pop_front();
          if (!pending_.empty() && waiting_ > 0) wake_.try_send(error_code{});
          co_return std::make_unique<KCPConnection>(std::move(s));
        }
        ++waiting_;
      }
      auto [ec] = co_await wake_.async_receive(use_nothrow);
      std::lock_guard lk(mu_);
      --waiting_;
      if (ec) co_return Error::FromCode(ec);
    }
  }

  // The conversations never accepted, for closing.
  std::deque<std::shared_ptr<Session>> Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    wake_.try_send(error_code{});
    return std::move(pending_);
  }

 private:
  const std::size_t backlog_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Session>> pending_;
  int waiting_ = 0;  // callers of Pop asleep on wake_
  Wake wake_;
};

// One socket of the listener, its receive loop and its conversations, all
// on one strand. Where the listener has several sockets on one port, the
// kernel picks the socket by a hash of the peer's address, so one peer
// always meets the same socket and its conversations stay here.
class KCPListener::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor strand, udp::socket s, KCPListenerOptions opts,
       std::shared_ptr<Queue> queue)
      : strand_(strand),
        opts_(std::move(opts)),
        local_ep_(s.local_endpoint()),
        sock_(std::make_shared<UdpSocket>(std::move(s))),
        queue_(std::move(queue)) {}

  std::string Addr() const { return EndpointText(local_ep_); }

  void Start() { asio::co_spawn(strand_, Loop(shared_from_this()), asio::detached); }

  void Close() {
    std::map<udp::endpoint, std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      sessions.swap(sessions_);
    }
    for (auto& [ep, s] : sessions) s->CloseWith(ErrClosed());
    asio::post(strand_, [self = shared_from_this()] {
      error_code ec;
      self->sock_->sock.cancel(ec);
    });
  }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<Core> self) {
    auto batch = std::make_unique<RecvBatch>();
    std::vector<std::shared_ptr<Session>> targets;
    for (;;) {
      auto [ec] = co_await self->sock_->sock.async_wait(udp::socket::wait_read, use_nothrow);
      if (ec) break;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
      }
      bool drained = false;
      for (;;) {
        const int n = batch->Receive(self->sock_->fd);
        if (n <= 0) {
          // Woken with nothing to read, or the read failed: the system has
          // queued errors, closed client ports among them. Every failed read
          // drains them; an empty read right after one finds none left.
          if (n < 0 || !drained) self->DropRefused();
          drained = n < 0;
          if (n < 0) continue;
          break;
        }
        drained = false;
        const auto& d = batch->datagrams();
        self->Route(d, targets);
        // Runs of datagrams for one session go in together.
        for (std::size_t i = 0; i < d.size();) {
          std::size_t j = i + 1;
          while (j < d.size() && targets[j] == targets[i]) ++j;
          if (targets[i]) targets[i]->OnDatagrams(&d[i], j - i);
          i = j;
        }
        targets.clear();
        if (n < static_cast<int>(kBatch)) break;
      }
      // A send took the error that would have failed a read here: the
      // refusals it stood for are read now, not at the next read that finds
      // nothing, which under a steady stream of datagrams may not come.
      if (self->sock_->errors_queued.exchange(false, std::memory_order_relaxed)) {
        self->DropRefused();
      }
    }
  }

  // KCP carries no close: a client that closed its conversation shows only
  // as the "port unreachable" its system answers our next datagram with
  // (queued for us by IP_RECVERR). The session it names ends at once,
  // instead of probing the closed port until its no-answer limit.
  void DropRefused() {
    std::vector<std::shared_ptr<Session>> gone;
    for (;;) {
      std::uint8_t payload[kFecOverhead + kHeaderSize];
      sockaddr_storage addr{};
      alignas(cmsghdr) char ctl[512];
      iovec iov{payload, sizeof payload};
      msghdr h{};
      h.msg_name = &addr;
      h.msg_namelen = sizeof addr;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = ctl;
      h.msg_controllen = sizeof ctl;
      const ssize_t r = ::recvmsg(sock_->fd, &h, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      bool refused = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
          sock_extended_err ee;
          std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
          refused = ee.ee_errno == ECONNREFUSED && (ee.ee_origin == SO_EE_ORIGIN_ICMP ||
                                                    ee.ee_origin == SO_EE_ORIGIN_ICMP6);
        }
      }
      udp::endpoint to;
      if (!refused || h.msg_namelen == 0 || h.msg_namelen > to.capacity()) continue;
      std::memcpy(to.data(), &addr, h.msg_namelen);
      to.resize(h.msg_namelen);
      // The datagram refused must be one of this conversation's (a parity
      // shard shows no conv): an old one may name an earlier client that
      // had the same port.
      const std::size_t len = static_cast<std::size_t>(r);
      std::optional<std::uint32_t> conv;
      const std::uint16_t type = len >= kFecHeaderSize ? GetU16(payload + 4) : 0;
      if (type == kTypeData) {
        if (len >= kFecOverhead + kHeaderSize) conv = GetU32(payload + 8);
      } else if (type != kTypeParity && type != kTypeOob && len >= kHeaderSize) {
        conv = GetU32(payload);
      }
      if (!conv) continue;
      std::lock_guard lk(mu_);
      auto it = sessions_.find(to);
      if (it != sessions_.end() && it->second->conv() == *conv) gone.push_back(it->second);
    }
    for (auto& s : gone) s->OnReceiveError(ECONNREFUSED);
  }

  // The session each datagram belongs to (null: dropped), opening and
  // replacing sessions by the conv rules.
  void Route(const std::vector<RecvBatch::Datagram>& d,
             std::vector<std::shared_ptr<Session>>& targets) {
    std::vector<std::shared_ptr<Session>> replaced;
    {
      std::lock_guard lk(mu_);
      for (const auto& g : d) targets.push_back(closed_ ? nullptr : RouteLocked(g, replaced));
    }
    for (auto& s : replaced) {
      s->CloseWith(Error("kcp: conversation replaced by a new one from the same address"));
    }
  }

  std::shared_ptr<Session> RouteLocked(const RecvBatch::Datagram& g,
                                       std::vector<std::shared_ptr<Session>>& replaced) {
    // The conv and first sn, where the datagram shows them: raw KCP at 0
    // and 12, an FEC data shard at 8 and 20; parity and OOB show none.
    bool readable = false;
    std::uint32_t conv = 0, sn = 0;
    const std::uint16_t type = g.len >= kFecHeaderSize ? GetU16(g.data + 4) : 0;
    if (type == kTypeData) {
      if (g.len >= kFecOverhead + kHeaderSize) {
        readable = true;
        conv = GetU32(g.data + 8);
        sn = GetU32(g.data + 20);
      }
    } else if (type != kTypeParity && type != kTypeOob && g.len >= kHeaderSize) {
      readable = true;
      conv = GetU32(g.data);
      sn = GetU32(g.data + 12);
    }
    auto it = sessions_.find(g.from);
    if (it != sessions_.end()) {
      if (it->second->closed()) {
        // Closed, its unregistering still queued: its stragglers (a last
        // ACK, a probe) must not open it again as a new conversation.
        BuryLocked(g.from, it->second->conv());
        sessions_.erase(it);
        it = sessions_.end();
      } else if (!readable || conv == it->second->conv()) {
        return it->second;
      } else if (sn != 0) {
        return nullptr;
      } else {
        // A client restarted on the same port: the new conversation wins.
        replaced.push_back(it->second);
        sessions_.erase(it);
        return Open(g.from, conv);
      }
    }
    if (!readable || queue_->Full()) return nullptr;
    if (auto t = tombs_.find(g.from);
        t != tombs_.end() && t->second.first == conv && Clock::now() < t->second.second) {
      return nullptr;  // stragglers of a conversation that ended here
    }
    return Open(g.from, conv);
  }

  std::shared_ptr<Session> Open(const udp::endpoint& from, std::uint32_t conv) {
    auto s = std::make_shared<Session>(strand_, sock_, from, false, conv, opts_.session,
                                       EndpointText(local_ep_));
    s->set_on_close([w = weak_from_this(), from, ws = std::weak_ptr<Session>(s), conv] {
      if (auto self = w.lock()) self->Unregister(from, ws, conv);
    });
    if (!queue_->Push(s)) return nullptr;
    sessions_[from] = s;
    tombs_.erase(from);
    return s;
  }

  void Unregister(const udp::endpoint& from, const std::weak_ptr<Session>& ws,
                  std::uint32_t conv) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(from);
    if (it != sessions_.end() && it->second == ws.lock()) sessions_.erase(it);
    if (sessions_.find(from) == sessions_.end()) BuryLocked(from, conv);
  }

  // Remembers the conversation that ended at `from`, and forgets those
  // whose time is up. They expire in the order they were made, so only the
  // oldest are looked at: a walk over all of them on every close, with tens
  // of thousands kept at a high rate of short tunnels, held up the strand
  // that receives for every conversation of this socket.
  void BuryLocked(const udp::endpoint& from, std::uint32_t conv) {
    const TimePoint now = Clock::now();
    while (!tomb_order_.empty() && now >= tomb_order_.front().second) {
      auto t = tombs_.find(tomb_order_.front().first);
      // Only the latest burial at an address is its entry in tombs_.
      if (t != tombs_.end() && t->second.second == tomb_order_.front().second) tombs_.erase(t);
      tomb_order_.pop_front();
    }
    tombs_[from] = {conv, now + kTombstone};
    tomb_order_.emplace_back(from, now + kTombstone);
  }

  const asio::any_io_executor strand_;
  const KCPListenerOptions opts_;
  const udp::endpoint local_ep_;
  std::shared_ptr<UdpSocket> sock_;
  const std::shared_ptr<Queue> queue_;

  std::mutex mu_;  // taken before a session's lock and the queue's, never after
  bool closed_ = false;
  std::map<udp::endpoint, std::shared_ptr<Session>> sessions_;
  std::map<udp::endpoint, std::pair<std::uint32_t, TimePoint>> tombs_;
  std::deque<std::pair<udp::endpoint, TimePoint>> tomb_order_;  // oldest first
};

namespace {

// A UDP socket bound to `ep`; with `shared` it may share the port with the
// listener's other sockets.
Result<udp::socket> BindUdp(const asio::any_io_executor& strand, const udp::endpoint& ep,
                            bool shared, int buffer, const std::string& address) {
  udp::socket s(strand);
  error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec && shared) {
    int on = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = error_code(errno, boost::system::system_category());
    }
  }
  if (!ec) s.bind(ep, ec);
  if (ec) return Error::Format("listen udp {}: {}", address, ec.message());
  TuneSocket(s, buffer);
  // Port-unreachable answers are queued for us (see DropRefused); without
  // this an unconnected socket never learns of them.
  int on = 1;
  if (ep.protocol() == udp::v6()) {
    ::setsockopt(s.native_handle(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
  ::setsockopt(s.native_handle(), SOL_IP, IP_RECVERR, &on, sizeof on);
  return s;
}

}  // namespace

Result<std::unique_ptr<KCPListener>> KCPListener::Listen(const asio::any_io_executor& ex,
                                                         const std::string& address,
                                                         KCPListenerOptions options,
                                                         std::vector<asio::any_io_executor> workers) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error::Format("listen udp: {}", hp.error());
  error_code ec;
  const auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return Error::Format("listen udp {}: {}", address, ec.message());
  unsigned long port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9' || port > 65535) return Error::Format("listen udp {}: bad port", address);
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return Error::Format("listen udp {}: bad port", address);
  if (workers.empty()) workers.push_back(ex);
  const bool shared = workers.size() > 1;
  auto queue = std::make_shared<Queue>(ex, options.backlog);
  std::vector<std::shared_ptr<Core>> cores;
  udp::endpoint ep(ip, static_cast<unsigned short>(port));
  for (const auto& worker : workers) {
    asio::any_io_executor strand = asio::make_strand(worker);
    auto s = BindUdp(strand, ep, shared, options.session.socket_buffer, address);
    if (!s) {
      for (auto& c : cores) c->Close();
      return s.error();
    }
    ep = s->local_endpoint(ec);  // the port the first socket got serves the rest
    cores.push_back(std::make_shared<Core>(strand, std::move(*s), options, queue));
  }
  for (auto& c : cores) c->Start();
  return std::unique_ptr<KCPListener>(new KCPListener(std::move(cores), std::move(queue)));
}

KCPListener::KCPListener(std::vector<std::shared_ptr<Core>> cores, std::shared_ptr<Queue> queue)
    : cores_(std::move(cores)), queue_(std::move(queue)) {}

KCPListener::~KCPListener() { Close(); }

std::string KCPListener::Addr() const { return cores_.front()->Addr(); }

asio::awaitable<Result<std::unique_ptr<KCPConnection>>> KCPListener::Accept() {
  return queue_->Pop();
}

void KCPListener::Close() {
  for (auto& s : queue_->Close()) s->CloseWith(ErrClosed());
  for (auto& c : cores_) c->Close();
}

}  // namespace torva::transport::kcp
