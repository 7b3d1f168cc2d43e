// KCP conversations over UDP with FEC framing: the client session (one UDP
// socket of its own, bound to the dialled address) and the listener (one
// socket, sessions keyed by the peer's ip:port), both yielding
// KCPConnection, a Connection over one conversation.
//
// Every datagram is FEC-framed on the way out; on the way in FEC-framed and
// raw KCP datagrams are both accepted. The update loop runs on a timer that
// is armed only for what KCP itself says is due and for a dialled
// conversation's window probes, which back off while it stays idle.
//
// Thread safety: one Read and one Write may be in flight at once, from any
// threads; the setters, CloseWrite and Close may be called from anywhere.
// Close is idempotent and makes pending and later operations fail.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/kcp/arq.hpp"
#include "transport/kcp/fec.hpp"
#include "transport/transport.hpp"

namespace torva::transport::kcp {

struct KCPOptions {
  KcpConfig kcp;  // windows 1024/1024, nodelay, 10 ms, resend 2, mtu 1342 KCP bytes
  // Kernel buffers of the UDP socket, so bursts of a full window fit.
  int socket_buffer = 4 << 20;
  // A session that receives nothing for this long fails (zero: never). The
  // listener's sessions use it so that a vanished client does not keep one
  // open for ever.
  Clock::duration idle_timeout{};
  // A Read (or WaitReadable) that gets nothing for this long fails with
  // Error::Timeout(), a Write (or WaitWritable) that can queue nothing for
  // this long likewise (zero: no bound). They bound each call, together with
  // any deadline set on the connection (the earlier one wins), so a
  // conversation whose peer went quiet cannot hold a relay for ever.
  Clock::duration read_timeout = std::chrono::seconds(300);
  Clock::duration write_timeout = std::chrono::seconds(30);
  // KCP carries no close and no keep-alive, so a conversation watches its
  // peer itself. Once it has gone quiet after traffic for `probe_after`
  // (nothing new read, nothing newly acknowledged) it asks the peer for its
  // window (a standard KCP probe, which any live KCP peer answers), again
  // every two retransmission timeouts (100 to 250 ms) while unanswered. An
  // answered probe doubles the quiet before the next, up to
  // `probe_quiet_max`, so idle conversations send little (zero
  // `probe_after`: no probing).
  //
  // The conversation gives up on its peer once nothing at all has arrived
  // for `no_answer_limit` while it expected an answer (sent data
  // unacknowledged, or probes unanswered), counted from the later of the
  // last datagram and the start of that wait: ErrDeadLink() or
  // ErrNoAnswer(). The limit outlasts a total outage of 5 s (a Wi-Fi
  // hand-over) with a probe to spare; at 30 % loss each way a probe is
  // answered with odds 0.49, so the 26 or more probes inside the limit all
  // fail with odds below 0.51^26 = 3e-8 per quiet spell. A server that has
  // gone is noticed within probe_quiet_max + no_answer_limit (22.5 s), a
  // refused port at once (zero limit: never).
  Clock::duration probe_after = std::chrono::milliseconds(500);
  Clock::duration probe_quiet_max = std::chrono::seconds(16);
  Clock::duration no_answer_limit = std::chrono::milliseconds(6500);
};

struct SessionStats {
  FecStats fec;
  std::uint64_t datagrams_in = 0;
  std::uint64_t raw_in = 0;  // KCP datagrams without FEC framing
  std::uint64_t datagrams_out = 0;
  std::uint64_t send_drops = 0;  // the socket buffer was full
  std::uint64_t retransmissions = 0;
};

// Operations on a closed conversation fail with transport::ErrClosed().
// The error once sent data went unanswered for the no-answer limit (a
// timeout code).
Error ErrDeadLink();
// A dialled conversation also ends when the system reports the server's
// port closed (ICMP port unreachable on the connected socket): later and
// pending operations fail with that system error (ECONNREFUSED). One whose
// window probes go unanswered fails with ErrNoAnswer() (a timeout code).
Error ErrNoAnswer();

class Session;

class KCPConnection final : public Connection {
 public:
  explicit KCPConnection(std::shared_ptr<Session> session);
  ~KCPConnection() override;
  KCPConnection(const KCPConnection&) = delete;
  KCPConnection& operator=(const KCPConnection&) = delete;

  Result<void> Close() override;
  std::string LocalAddr() const override;
  // In-order bytes of the stream: at least one, or an error.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  std::string RemoteAddr() const override;
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  // Queues every byte (waiting while a window's worth is outstanding) and
  // flushes at once.
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  // One Write of both: a short frame is flushed as one segment, not two.
  asio::awaitable<Result<void>> WriteTwo(asio::const_buffer head, asio::const_buffer body) override;
  // Until a Read would return at once (bytes ready, or the failure it would
  // report), under the read deadline; takes the place of the one Read.
  asio::awaitable<Result<void>> WaitReadable() override;
  // Until a Write would queue at once: less than a window outstanding.
  asio::awaitable<Result<void>> WaitWritable() override;

  // KCP has no half close on the wire: no more writes; once everything
  // written has been acknowledged the conversation closes, and reads see
  // the end of the stream after the bytes already received.
  Result<void> CloseWrite();

  std::uint32_t conv() const;
  SessionStats Stats() const;
  // The strand the conversation's timers and input run on: work on the
  // connection placed here avoids crossing threads.
  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Session> session_;
};

// Opens a conversation to "host:port" over a new UDP socket connected to it
// (a random conv; nothing is sent until the first write). The connection runs on a strand
// of the calling coroutine's executor.
asio::awaitable<Result<std::unique_ptr<KCPConnection>>> DialKCP(std::string address,
                                                               KCPOptions options = {});

// The listener's default idle limit; its sessions' calls have no bound of
// their own and they do not probe (the idle limit and the no-answer limit
// on unacknowledged data cover a vanished client; the client probes).
inline KCPOptions ListenerSessionDefaults() {
  KCPOptions o;
  o.idle_timeout = std::chrono::seconds(300);
  o.read_timeout = Clock::duration{};
  o.write_timeout = Clock::duration{};
  o.probe_after = Clock::duration{};
  return o;
}

struct KCPListenerOptions {
  KCPOptions session = ListenerSessionDefaults();
  // New conversations waiting for Accept; more are dropped.
  std::size_t backlog = 128;
};

class KCPListener {
 public:
  class Core;
  class Queue;
  // Binds "ip:port" (port 0: any free port). With several `workers` it
  // binds one socket per worker on the same port, and each peer's
  // conversations run on the worker whose socket the kernel gives its
  // datagrams; none: one socket, on `ex`.
  static Result<std::unique_ptr<KCPListener>> Listen(
      const asio::any_io_executor& ex, const std::string& address,
      KCPListenerOptions options = {}, std::vector<asio::any_io_executor> workers = {});
  ~KCPListener();
  KCPListener(const KCPListener&) = delete;
  KCPListener& operator=(const KCPListener&) = delete;

  // "ip:port" as bound.
  std::string Addr() const;
  // The next new conversation; fails once the listener is closed.
  asio::awaitable<Result<std::unique_ptr<KCPConnection>>> Accept();
  // Stops receiving and closes every conversation of the listener.
  void Close();

 private:
  KCPListener(std::vector<std::shared_ptr<Core>> cores, std::shared_ptr<Queue> queue);
  std::vector<std::shared_ptr<Core>> cores_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace torva::transport::kcp
