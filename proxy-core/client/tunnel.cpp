#include "client/tunnel.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/tunnel_codec.hpp"
#include "common/golist.hpp"
#include "crypto/key.hpp"
#include "doh/host_port.hpp"
#include "socks5/stream.hpp"
#include "transport/frame.hpp"

namespace torva::client {

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr int kAttemptsPerAddress = 3;
constexpr std::chrono::milliseconds kFirstPause{2000};

// Closes the connection when `limit` passes first, which makes the pending
// read or write fail whatever the transport's own deadlines are. A timer
// beside the operation rather than a parallel group: nothing to spawn or
// cancel on every tunnel's way up.
template <class T>
asio::awaitable<Result<T>> Bounded(transport::Connection& conn, std::chrono::milliseconds limit,
                                   asio::awaitable<Result<T>> op) {
  socks5::Watchdog watchdog(co_await asio::this_coro::executor, limit,
                            [&conn] { (void)conn.Close(); });
  auto r = co_await std::move(op);
  watchdog.Disarm();
  if (watchdog.Fired()) co_return Error::Timeout();
  co_return r;
}

// `request` is taken by value so that the bytes live in this coroutine's frame while the send is
// suspended; Send below does the same.
asio::awaitable<Result<Bytes>> Exchange(transport::Connection& conn, Bytes request) {
  if (auto sent = co_await transport::SendDataWithLength(conn, asio::buffer(request)); !sent) {
    co_return sent.error();
  }
  co_return co_await transport::ReceiveDataWithLength(conn);
}

asio::awaitable<Result<void>> Send(transport::Connection& conn, Bytes payload) {
  co_return co_await transport::SendDataWithLength(conn, asio::buffer(payload));
}

}  // namespace

TunnelDialer::TunnelDialer(const config::Config& cfg, const transport::Factory& factory,
                           AddrResolver resolve, const logger::Logger& logger,
                           TunnelOptions options)
    : cfg_(cfg),
      factory_(factory),
      resolve_(std::move(resolve)),
      logger_(logger),
      options_(std::move(options)) {}

bool TunnelDialer::useKey() const {
  // QUIC brings its own TLS, so the scrambler stays off there.
  return cfg_.Client.Encrypt && cfg_.Client.Protocol != "quic";
}

asio::awaitable<void> TunnelDialer::pause(std::chrono::milliseconds d) {
  if (options_.sleep) {
    co_await options_.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(use_nothrow);
}

asio::awaitable<Result<transport::ConnectionPtr>> TunnelDialer::HandleConnect(
    TunnelTarget target) {
  // The order is fixed: the cipher comes out of the handshake and is needed for the target
  // message. It ends with this function, so it does not cover what the caller relays afterwards.
  auto conn = co_await ConnectToServer();
  if (!conn) co_return Error::Wrap("连接服务器失败: {}", conn.error());

  auto cipher = co_await PerformHandshake(**conn);
  if (!cipher) {
    (void)(*conn)->Close();
    co_return Error::Wrap("握手认证失败: {}", cipher.error());
  }
  if (auto sent = co_await SendTargetInfo(**conn, target, *cipher); !sent) {
    (void)(*conn)->Close();
    co_return Error::Wrap("发送目标信息失败: {}", sent.error());
  }
  co_return std::move(*conn);
}

asio::awaitable<Result<transport::ConnectionPtr>> TunnelDialer::ConnectToServer() {
  const std::string& protocol = cfg_.Client.Protocol;
  transport::Transport* transport = factory_.Get(protocol);
  if (!transport) co_return Error::Format("不支持的传输协议: {}", protocol);

  const std::string& server = cfg_.Client.ServerAddr;
  // Starts with the configured address as the fallback. A failed or empty lookup leaves it in
  // place, so the list never becomes empty and `last` is set before it can be returned below.
  std::vector<std::string> addrs{server};
  doh::HostPort hp = doh::ParseHostPort(server);
  if (!hp.is_ip && resolve_) {
    logger_.Debug("使用Cloudflare DoH解析域名: {}", hp.host);
    auto resolved = co_await resolve_(server);
    if (!resolved) {
      logger_.Error("DoH解析失败，尝试使用原始地址: {}", resolved.error());
    } else if (!resolved->empty()) {
      addrs = std::move(*resolved);
      logger_.Debug("DoH解析成功: {} -> {} (共{}个IP)", server, ListText(addrs), addrs.size());
    }
  }

  const int n = static_cast<int>(addrs.size());
  Error last;
  for (int i = 0; i < n; ++i) {
    auto conn = co_await dialWithRetries(*transport, addrs[i], i + 1, n, last);
    if (conn) co_return conn;
  }
  // With several addresses the error gives their number and the last failure; with one, that
  // address's own error is returned unchanged.
  if (n > 1) co_return Error::Format("连接到所有地址都失败了 (尝试了{}个): {}", n, last);
  co_return last;
}

asio::awaitable<Result<transport::ConnectionPtr>> TunnelDialer::dialWithRetries(
    transport::Transport& transport, const std::string& address, int index, int count,
    Error& last) {
  logger_.Debug("尝试连接到服务器 [{}/{}]: {}", index, count, address);
  // Held as a double so that the factor 1.5 applies without rounding. Three attempts give pauses
  // of 2000 and 3000 ms, and the next address starts again at 2000.
  auto wait = std::chrono::duration<double, std::milli>(kFirstPause);
  for (int attempt = 1; attempt <= kAttemptsPerAddress; ++attempt) {
    // Each attempt gets a fresh deadline. At the default of 30 s, an address whose dials all use
    // their full time takes 3 × 30 + 2 + 3 = 95 s before the next is tried.
    transport::DialContext ctx{transport::Clock::now() + options_.dial_timeout};
    auto conn = co_await transport.Dial(ctx, address);
    if (conn) {
      logger_.Debug("成功连接到服务器: {}", address);
      co_return conn;
    }
    last = conn.error();
    // The last attempt is not followed by a pause, so the next address is tried immediately.
    if (attempt < kAttemptsPerAddress) {
      logger_.Warn("连接失败 {}，重试 {}/{}: {}", address, attempt, kAttemptsPerAddress - 1, last);
      co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      wait *= 1.5;
    } else {
      logger_.Debug("连接失败: {} - {}", address, last);
    }
  }
  co_return last;
}

asio::awaitable<Result<std::optional<crypto::Cipher>>> TunnelDialer::PerformHandshake(
    transport::Connection& conn) {
  std::optional<crypto::Cipher> cipher;
  HandshakeRequest req{cfg_.Client.Token, ""};
  if (useKey()) {
    auto key = crypto::RandomBytes(crypto::kConnectionKeySize);
    if (!key) co_return Error::Wrap("生成随机密钥失败: {}", key.error());
    // The server receives the key as Base64 text, while the cipher is built from the raw bytes;
    // both must come from the same `key`.
    req.random_key = crypto::Base64Encode(*key);
    auto c = crypto::NewCipher(*key);
    // Wipes the raw key as soon as the cipher exists, and before the check below so that the error
    // path is covered too.
    OPENSSL_cleanse(key->data(), key->size());
    if (!c) co_return c.error();
    cipher = std::move(*c);
  }

  // The request itself goes out unscrambled: the server needs the key in it.
  auto payload = co_await Bounded(conn, options_.handshake_timeout,
                                  Exchange(conn, EncodeHandshakeRequest(req)));
  if (!payload) co_return payload.error();
  // Decrypts with a clone, not with the cipher that is returned for the target message. An empty
  // reply skips this step and is then rejected by the decoder as empty data.
  if (cipher && !payload->empty()) *payload = cipher->Clone().Decrypt(*payload);

  auto resp = DecodeHandshakeResponse(*payload);
  if (!resp) co_return resp.error();
  if (!resp->success) co_return Error::Format("认证失败: {}", resp->message);
  co_return cipher;
}

asio::awaitable<Result<void>> TunnelDialer::SendTargetInfo(
    transport::Connection& conn, const TunnelTarget& target,
    const std::optional<crypto::Cipher>& cipher) {
  // The last field follows from the command: 3 (UDP ASSOCIATE) gives 1, and other commands such as
  // 1 (CONNECT) give 0.
  TargetInfo info{target.address, target.port, target.command,
                  static_cast<std::uint8_t>(target.command == 3 ? 1 : 0)};
  Bytes payload = EncodeTargetInfo(info);
  if (cipher && !payload.empty()) payload = cipher->Clone().Encrypt(payload);
  // No reply is read, so success means only that the message was sent.
  co_return co_await Bounded(conn, options_.handshake_timeout, Send(conn, std::move(payload)));
}

}  // namespace torva::client
