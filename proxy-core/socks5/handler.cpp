#include "socks5/handler.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include <cstring>
#include <span>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lookup/lookup.hpp"
#include "socks5/address.hpp"
#include "socks5/relay.hpp"
#include "socks5/stream.hpp"
#include "socks5/udp.hpp"

namespace torva::socks5 {

namespace {

asio::awaitable<Result<void>> sendReply(tcp::socket& client, std::uint8_t code,
                                        const std::string& address, std::uint16_t port) {
  // The encoded bytes live in the coroutine frame, so the buffer stays valid while the write is
  // suspended.
  const auto reply = EncodeReply(code, address, port);
  co_return co_await WriteAll(client, asio::buffer(reply));
}

asio::awaitable<Result<void>> sendUDPReply(tcp::socket& client, std::uint8_t code,
                                           const asio::ip::udp::endpoint& relay) {
  // The reply has room for four address bytes, so a relay address that To4 cannot convert is
  // reported as 127.0.0.1.
  const auto v4 = To4(relay.address()).value_or(asio::ip::address_v4::loopback()).to_bytes();
  const std::uint8_t reply[10] = {kVersion, code, 0, kAtypIPv4, v4[0], v4[1], v4[2], v4[3],
                                  static_cast<std::uint8_t>(relay.port() >> 8),
                                  static_cast<std::uint8_t>(relay.port())};
  co_return co_await WriteAll(client, asio::buffer(reply));
}

// Resolves and connects host:port; the system resolver turns names into
// addresses (on the lookup pool, so a slow name holds up no other
// connection), which are tried in order.
asio::awaitable<Result<tcp::socket>> dialTCP(const std::string& host, std::uint16_t port,
                                             transport::Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = JoinHostPort(host, port);
  const auto deadline = transport::Clock::now() + limit;
  lookup::Query query{host, std::to_string(port)};
  auto answer = co_await lookup::Lookup(std::move(query), deadline);
  if (answer.error == asio::error::timed_out) {
    co_return Error(fmt::format("dial tcp {}: i/o timeout", addr), asio::error::timed_out);
  }
  if (answer.error) {
    co_return Error(fmt::format("dial tcp: lookup {}: {}", host, answer.error.message()), answer.error);
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& e : answer.endpoints) endpoints.emplace_back(e.address, e.port);
  tcp::socket sock(ex);
  Watchdog wd(ex, deadline - transport::Clock::now(), [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, use_tuple);
  wd.Disarm();
  if (wd.Fired()) co_return Error(fmt::format("dial tcp {}: i/o timeout", addr), asio::error::timed_out);
  if (cec) co_return Error(fmt::format("dial tcp {}: connect: {}", addr, cec.message()), cec);
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(sock);
}

// The greeting or the request when all of it has arrived: peeks at what is
// waiting (waiting for the first bytes like a read), asks `size` how long
// the message is (0: cannot tell yet), and takes exactly that many bytes,
// so nothing behind the message is consumed. One receive instead of one per
// field; `buf` is empty when the message is not complete yet, and the
// caller then reads it field by field.
template <class Size>
asio::awaitable<Result<std::span<const std::uint8_t>>> TakeWhole(tcp::socket& s,
                                                                 std::span<std::uint8_t> buf,
                                                                 Size size) {
  auto [ec, seen] =
      co_await s.async_receive(asio::buffer(buf.data(), buf.size()), tcp::socket::message_peek, use_tuple);
  if (ec) co_return FromAsio(ec);
  const std::size_t need = size(buf.first(seen));
  if (need == 0 || need > seen) co_return std::span<const std::uint8_t>();
  // The bytes are there already: this read does not wait.
  boost::system::error_code rec;
  asio::read(s, asio::buffer(buf.data(), need), rec);
  if (rec) co_return FromAsio(rec);
  co_return std::span<const std::uint8_t>(buf.first(need));
}

// Hands out the bytes taken by TakeWhole, then reads from the socket.
struct RequestReader {
  tcp::socket& s;
  std::span<const std::uint8_t> ready;
  asio::awaitable<Result<void>> Read(asio::mutable_buffer b) {
    const std::size_t n = std::min(ready.size(), b.size());
    if (n > 0) std::memcpy(b.data(), ready.data(), n);
    ready = ready.subspan(n);
    if (n == b.size()) co_return Ok();
    co_return co_await ReadFull(s, b + n);
  }
};

}  // namespace

std::array<std::uint8_t, 10> EncodeReply(std::uint8_t code, const std::string& address,
                                         std::uint16_t port) {
  // The port goes high byte first: 443 is 0x01bb, so the last two bytes are 1 and 0xbb. The
  // address bytes start at index 4.
  std::array<std::uint8_t, 10> r = {kVersion, code, 0, kAtypIPv4, 0, 0, 0, 0,
                                    static_cast<std::uint8_t>(port >> 8),
                                    static_cast<std::uint8_t>(port)};
  if (auto ip = ParseIP(address)) {
    if (auto v4 = To4(*ip)) {
      const auto b = v4->to_bytes();
      std::copy(b.begin(), b.end(), r.begin() + 4);
    }
  }
  return r;
}

// An empty router is allowed and sends CONNECT requests to the tunnel; an empty onConnect would
// throw when called.
Handler::Handler(OnConnect onConnect, RouteDecider router, bool enableUDP)
    : onConnect_(std::move(onConnect)), router_(std::move(router)), enableUDP_(enableUDP) {}

asio::awaitable<Result<void>> Handler::Handle(tcp::socket client) const {
  struct Closer {
    tcp::socket& s;
    ~Closer() {
      boost::system::error_code ignored;
      s.close(ignored);
    }
  } closer{client};

  Request req;
  {
    // A client that never finishes its greeting and request is cut off.
    auto ex = co_await asio::this_coro::executor;
    Watchdog wd(ex, limits_.negotiation, [&client] {
      // Shutting the receive side down also ends a read that completed just
      // before the limit and the reads after it.
      boost::system::error_code ignored;
      client.shutdown(tcp::socket::shutdown_receive, ignored);
      client.cancel(ignored);
    });
    auto auth = co_await handleAuth(client);
    if (!auth) co_return Error::Wrap("认证失败: {}", wd.Fired() ? Error::Timeout() : auth.error());
    auto parsed = co_await handleRequest(client);
    if (!parsed) {
      co_return Error::Wrap("请求处理失败: {}", wd.Fired() ? Error::Timeout() : parsed.error());
    }
    wd.Disarm();
    req = std::move(*parsed);
  }

  mapFakeAddress(req);

  if (req.Command == kCmdUDPAssociate) {
    if (enableUDP_) co_return co_await handleUDPAssociate(client, req);
    (void)co_await sendReply(client, kReplyFailure, req.Address, req.Port);
    co_return Error("UDP 功能未启用");
  }

  if (router_) {
    const std::string verdict = co_await router_(req.Address);
    if (verdict == "block") {
      (void)co_await sendReply(client, kReplyFailure, req.Address, req.Port);
      co_return Error::Format("连接被阻断: {}", req.Address);
    }
    if (verdict == "direct") co_return co_await handleDirectConnection(client, req);
  }

  auto tunnel = co_await onConnect_(client, req);
  if (!tunnel) {
    (void)co_await sendReply(client, kReplyFailure, req.Address, req.Port);
    co_return Error::Wrap("连接目标失败: {}", tunnel.error());
  }
  transport::ConnectionPtr conn = std::move(*tunnel);
  struct TunnelCloser {
    transport::Connection& c;
    ~TunnelCloser() { (void)c.Close(); }
  } tunnel_closer{*conn};

  // The reply goes out at once; the tunnel's far side is not waited for.
  if (auto r = co_await sendReply(client, kReplySucceeded, req.Address, req.Port); !r) {
    co_return Error::Wrap("发送响应失败: {}", r.error());
  }
  // Named, not a temporary of the co_await: GCC 12 destroys such
  // temporaries twice, which a shared_ptr does not survive.
  const RelayLimits relay_limits{limits_.drain, limits_.afterClientEnd, endedClients_,
                                 limits_.maxEndedClients};
  co_return co_await Forward(SocketEnd{client}, TunnelEnd{*conn}, relay_limits);
}

asio::awaitable<Result<void>> Handler::handleAuth(tcp::socket& client) const {
  std::array<std::uint8_t, 2 + 255> whole;
  auto taken = co_await TakeWhole(client, whole, [](std::span<const std::uint8_t> b) {
    return b.size() < 2 ? std::size_t{0} : std::size_t{2} + b[1];
  });
  if (!taken) co_return taken.error();
  RequestReader in{client, *taken};
  std::uint8_t head[2];
  if (auto r = co_await in.Read(asio::buffer(head)); !r) co_return r;
  if (head[0] != kVersion) co_return Error::Format("不支持的 SOCKS 版本: {}", head[0]);
  std::uint8_t methods[255];
  if (auto r = co_await in.Read(asio::buffer(methods, head[1])); !r) co_return r;
  const bool no_auth = std::find(methods, methods + head[1], 0) != methods + head[1];
  const std::uint8_t answer[2] = {kVersion, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xff)};
  if (auto r = co_await WriteAll(client, asio::buffer(answer)); !r) co_return r;
  // The client was told that none of its methods is acceptable; serving a
  // request after that would skip the authentication it asked for.
  if (!no_auth) co_return Error("没有可接受的认证方法");
  co_return Ok();
}

asio::awaitable<Result<Request>> Handler::handleRequest(tcp::socket& client) const {
  std::array<std::uint8_t, 4 + 1 + 255 + 2> whole;
  auto taken = co_await TakeWhole(client, whole, [](std::span<const std::uint8_t> b) {
    if (b.size() < 4) return std::size_t{0};
    switch (b[3]) {
      case kAtypIPv4: return std::size_t{4 + 4 + 2};
      case kAtypIPv6: return std::size_t{4 + 16 + 2};
      case kAtypDomain: return b.size() < 5 ? std::size_t{0} : std::size_t{4 + 1 + 2} + b[4];
      default: return std::size_t{0};  // refused below
    }
  });
  if (!taken) co_return taken.error();
  RequestReader in{client, *taken};
  std::uint8_t head[4];
  if (auto r = co_await in.Read(asio::buffer(head)); !r) co_return r.error();
  if (head[0] != kVersion) co_return Error::Format("不支持的 SOCKS 版本: {}", head[0]);
  if (head[2] != 0) co_return Error("保留字段不为 0");
  if (head[1] != kCmdConnect && head[1] != kCmdUDPAssociate) {
    co_return Error::Format("不支持的命令: {}", head[1]);
  }
  Request req;
  req.Version = kVersion;
  req.Command = head[1];
  req.AddressType = head[3];
  switch (head[3]) {
    case kAtypIPv4: {
      std::array<std::uint8_t, 4> a;
      if (auto r = co_await in.Read(asio::buffer(a)); !r) co_return r.error();
      req.Address = FormatIPv4(a);
      break;
    }
    case kAtypDomain: {
      std::uint8_t len;
      if (auto r = co_await in.Read(asio::buffer(&len, 1)); !r) co_return r.error();
      req.Address.resize(len);
      if (auto r = co_await in.Read(asio::buffer(req.Address)); !r) co_return r.error();
      if (HasControlChars(req.Address)) co_return Error("域名含有控制字符");
      break;
    }
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> a;
      if (auto r = co_await in.Read(asio::buffer(a)); !r) co_return r.error();
      req.Address = FormatIPv6(a);
      break;
    }
    default:
      co_return Error::Format("不支持的地址类型: {}", head[3]);
  }
  std::uint8_t port[2];
  if (auto r = co_await in.Read(asio::buffer(port)); !r) co_return r.error();
  req.Port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return req;
}

void Handler::mapFakeAddress(Request& req) const {
  if (!fakeDNS_ || (req.AddressType != kAtypIPv4 && req.AddressType != kAtypIPv6)) return;
  auto ip = ParseIP(req.Address);
  if (!ip || !fakeDNS_->IsFakeIP(*ip)) return;
  // A fake address with no known name keeps its literal form and is still routed. Text and type
  // change together so that they agree.
  if (auto domain = fakeDNS_->GetDomain(*ip)) {
    req.Address = std::move(*domain);
    req.AddressType = kAtypDomain;
  }
}

asio::awaitable<Result<void>> Handler::handleDirectConnection(tcp::socket& client,
                                                              const Request& req) const {
  auto dest = co_await dialTCP(req.Address, req.Port, limits_.dial);
  if (!dest) {
    (void)co_await sendReply(client, kReplyFailure, req.Address, req.Port);
    co_return Error::Wrap("直连目标失败: {}", dest.error());
  }
  tcp::socket sock = std::move(*dest);
  if (auto r = co_await sendReply(client, kReplySucceeded, req.Address, req.Port); !r) {
    co_return Error::Wrap("发送响应失败: {}", r.error());
  }
  // The destination sees the client's end, so the usual drain applies.
  const RelayLimits relay_limits{limits_.drain, limits_.drain, nullptr, 0};
  co_return co_await Forward(SocketEnd{client}, SocketEnd{sock}, relay_limits);
}

asio::awaitable<Result<void>> Handler::handleUDPAssociate(tcp::socket& client,
                                                          const Request& req) const {
  using namespace asio::experimental::awaitable_operators;
  auto tunnel = co_await onConnect_(client, req);
  if (!tunnel) {
    (void)co_await sendReply(client, kReplyFailure, req.Address, req.Port);
    co_return Error::Wrap("连接服务器失败: {}", tunnel.error());
  }
  transport::ConnectionPtr conn = std::move(*tunnel);
  UDPRelay relay(*conn);
  // The relay is closed before the tunnel it was built on.
  struct RelayCloser {
    UDPRelay& r;
    transport::Connection& c;
    ~RelayCloser() {
      r.Close();
      (void)c.Close();
    }
  } relay_closer{relay, *conn};

  if (fakeDNS_) relay.SetFakeDNS(fakeDNS_);
  boost::system::error_code ec;
  const auto peer = client.remote_endpoint(ec);
  if (!ec) relay.SetClientAddress(peer.address());

  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, so the success reply has to wait until Start has
  // returned the bound endpoint.
  auto bound = relay.Start(ex, "127.0.0.1:0");
  if (!bound) {
    (void)co_await sendReply(client, kReplyFailure, req.Address, req.Port);
    co_return Error::Wrap("启动 UDP 中继失败: {}", bound.error());
  }
  if (auto r = co_await sendUDPReply(client, kReplySucceeded, *bound); !r) {
    co_return Error::Wrap("发送 UDP 响应失败: {}", r.error());
  }

  // The association lives as long as its control connection; bytes on it
  // mean nothing and are dropped. A relay that ends on its own (the tunnel
  // went away) takes the control connection with it.
  auto watch = [&]() -> asio::awaitable<void> {
    std::uint8_t sink[512];
    for (;;) {
      auto [rec, n] = co_await client.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
    relay.Close();
  };
  auto run = [&]() -> asio::awaitable<void> {
    co_await relay.Run();
    boost::system::error_code ignored;
    // cancel ends a pending read, and shutdown ends one that begins afterwards.
    client.cancel(ignored);
    client.shutdown(tcp::socket::shutdown_both, ignored);
  };
  // The && waits for both, so each side has to end the other: watch closes the relay when the
  // client goes, and run stops the client's read when the relay ends.
  co_await (watch() && run());
  co_return Ok();
}

}  // namespace torva::socks5
