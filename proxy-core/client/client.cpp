/*
 * Wires the proxy client together and runs its life cycle. The constructor builds the logger,
 * resolver, dialer and router; Start then brings up fake DNS, registers the transports and opens
 * the listener, in that order. From there the accept loop hands each socket to a worker, where the
 * SOCKS5 handler calls back into the dialer to open a tunnel. The accept loop and the connection
 * tasks run detached and use this object, so it must outlive them. Stop ends the accept loop
 * through a flag shared with it.
 */
#include "client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/golist.hpp"
#include "transport/h2c/h2c.hpp"
#include "transport/quic/quic.hpp"
#include "transport/ws/ws.hpp"
#include "transport/kcp/kcp.hpp"
#include "transport/tcp/tcp.hpp"

namespace torva::client {

namespace {
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}

// `workers` must hold at least one executor, since at(0) throws on an empty vector. The
// initialisers read config_ and workers_ rather than the moved-from parameters, which works
// because both members are declared before the ones that use them.
Client::Client(config::Config cfg, std::vector<asio::any_io_executor> workers)
    : config_(std::move(cfg)),
      logger_(std::make_unique<logger::Logger>(config_.LogLevel)),
      workers_(std::move(workers)),
      executor_(workers_.at(0)),
      stopChan_(std::make_shared<std::atomic<bool>>(false)) {
  // A resolver that cannot be built is logged and not fatal: the pointer stays null, and the
  // dialer below is then given an empty resolve function.
  if (auto r = doh::NewResolver(doh::DefaultOptionsFromEnv())) {
    dohResolver_ = std::move(*r);
  } else {
    logger_->Error("DoH解析器不可用: {}", r.error());
  }
  doh::Resolver* resolver = dohResolver_.get();
  AddrResolver resolve;
  if (resolver) {
    // The lambda holds a bare pointer into dohResolver_. That member is declared before dialer_,
    // so the dialer and its copy of the lambda are destroyed first.
    resolve = [resolver](const std::string& address) { return resolver->ResolveAddrAll(address); };
  }
  // The dialer keeps references to config_, factory_ and the logger. The factory is still empty
  // here; its transports are added in Start.
  dialer_ = std::make_unique<TunnelDialer>(config_, factory_, std::move(resolve), *logger_);
  router_ = routing::NewRouterFromConfig(config_.Client.Routing, *logger_);
}

Client::~Client() = default;

Result<void> Client::Start() {
  logger_->Info("启动 Torva 客户端...");
  const config::FakeDNSConfig fcfg = config::ParseFakeDNSConfig(config_.Client.FakeDNS);
  if (fcfg.Enabled) {
    fakeDNS_ = fakedns::FakeDNS::New(fcfg, *logger_, executor_);
    const std::string addr = fakedns::ListenAddress(fcfg);
    // A failed start of fake DNS does not stop the client. The object stays in fakeDNS_, which is
    // why startSocks5Server asks IsRunning before passing it on.
    if (auto r = fakeDNS_->Start(addr); !r) {
      logger_->Error("启动 FakeDNS 失败: {}", r.error());
    } else {
      logger_->Info("FakeDNS 服务器启动: {}", addr);
    }
  }
  // Registration comes before the listener opens, so the first accepted request can already find
  // its transport by name.
  registerTransports();

  // This local value feeds only the log line below. The dialer makes its own decision in useKey,
  // by the same rule, so the two must be changed together.
  bool encrypt = config_.Client.Encrypt;
  if (config_.Client.Protocol == "quic") {
    logger_->Info("QUIC 协议检测到，已禁用 Torva 内部加密（使用 QUIC TLS）");
    encrypt = false;
  }
  logger_->Info("客户端配置 - 协议: {}, 服务器地址: {}, 加密: {}", config_.Client.Protocol,
                config_.Client.ServerAddr, encrypt);
  return startSocks5Server();
}

void Client::registerTransports() {
  const std::string& ws_path = config_.Client.WSPath;
  factory_.Register("tcp", std::make_shared<transport::tcp::TCPTransport>());
  // An empty WSPath means "/" here but a different default for h2c below, which shares the
  // setting. The quic path is fixed and ignores it.
  factory_.Register("ws", std::make_shared<transport::ws::WSTransport>(ws_path.empty() ? "/" : ws_path));
  factory_.Register("kcp", std::make_shared<transport::kcp::KCPTransport>());
  factory_.Register("h2c", std::make_shared<transport::h2c::H2CTransport>(
                               ws_path.empty() ? "/api/v1/rpc/message" : ws_path));
  factory_.Register("quic", std::make_shared<transport::quic::QUICTransport>("/api/v1/rpc"));
  logger_->Info("已注册传输协议: {}", ListText(factory_.List()));
}

Result<void> Client::startSocks5Server() {
  const std::int64_t port = config_.Client.Socks5Port;
  // The range is checked on the 64-bit value before the narrowing cast below; otherwise 70000
  // would become 4464 and the wrong port would be opened. Zero passes and lets the system pick a
  // free port, which ListenPort reports.
  if (port < 0 || port > 65535) {
    return Error::Wrap("启动 SOCKS5 服务器失败: {}",
                       Error::Format("listen tcp: address 127.0.0.1:{}: invalid port", port));
  }
  auto listener = std::make_shared<tcp::acceptor>(executor_);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  // Captures by reference, so each call reports the `ec` of the step that has just failed. On
  // these early returns the local acceptor is released and its socket closes with it.
  auto fail = [&](const char* op) {
    return Error::Wrap("启动 SOCKS5 服务器失败: {}",
                       Error(fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port, op, ec.message()), ec));
  };
  if (listener->open(ep.protocol(), ec); ec) return fail("socket");
  // Must come before bind, because the option affects whether the bind is allowed.
  if (listener->set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt");
  if (listener->bind(ep, ec); ec) return fail("bind");
  if (listener->listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");

  // Stored only once all four socket steps have succeeded, so the member is either null or an
  // acceptor that was listening when it was set.
  socks5Listener_ = listener;
  logger_->Info("SOCKS5 服务器启动在端口 {}", port);

  // The handler must exist before the accept loop is spawned below, since serveConnection
  // dereferences it without a check. The routing lambda holds its own shared pointer to the
  // router; without a router the handler gets an empty decider.
  handler_ = std::make_unique<socks5::Handler>(socks5::NewHandlerWithUDP(
      [this](tcp::socket& client, const socks5::Request& req) { return handleConnect(client, req); },
      router_ ? socks5::RouteDecider([r = router_](const std::string& host) { return r->Route(host); })
              : socks5::RouteDecider(),
      config_.Client.EnableUDP));
  if (fakeDNS_ && fakeDNS_->IsRunning()) handler_->SetFakeDNS(fakeDNS_);
  // The loop receives its own copies of the listener and flag pointers, so both stay alive after
  // Stop has reset or replaced the members.
  asio::co_spawn(listener->get_executor(), acceptConnections(listener, stopChan_), asio::detached);
  return Ok();
}

std::optional<unsigned short> Client::ListenPort() const {
  if (!socks5Listener_) return std::nullopt;
  boost::system::error_code ec;
  auto ep = socks5Listener_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.port();
}

asio::awaitable<void> Client::acceptConnections(std::shared_ptr<tcp::acceptor> listener,
                                                std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    if (stop->load()) {
      logger_->Info("SOCKS5 接受连接循环已停止");
      co_return;
    }
    // Deals sockets out in rotation: with three workers, accepts go to 0, 1, 2 and then 0 again. A
    // failed accept uses up a turn too. The accepted socket is bound to the chosen worker, while
    // the loop itself stays on the listener's executor.
    const auto& worker = workers_[nextWorker_++ % workers_.size()];
    auto [ec, socket] = co_await listener->async_accept(worker, use_nothrow);
    if (ec) {
      // Closing the listener makes the pending accept fail. Stop sets the flag before closing, so
      // that failure ends the loop here instead of being treated as a passing error.
      if (stop->load()) co_return;
      logger_->Debug("接受连接失败: {}", ec.message());
      // Out of descriptors and the like: pause, then go on accepting.
      asio::steady_timer pause(listener->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    // Small replies and relayed bytes go out at once rather than waiting
    // behind an unacknowledged segment.
    boost::system::error_code nodelay_ec;
    // The error is dropped on purpose: without the option the connection still works, only with
    // more delay.
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    // This is the worker picked at accept time, so everything the connection does runs there and
    // not on the listener's executor.
    auto exec = socket.get_executor();
    asio::co_spawn(exec, serveConnection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Client::serveConnection(tcp::socket socket) {
  // A failure ends this connection only; it is logged, and the accept loop never sees it.
  auto r = co_await handler_->Handle(std::move(socket));
  if (!r) logger_->Error("处理连接失败: {}", r.error());
}

asio::awaitable<Result<transport::ConnectionPtr>> Client::handleConnect(
    tcp::socket& /*client*/, const socks5::Request& req) {
  co_return co_await dialer_->HandleConnect(TunnelTarget{req.Address, req.Port, req.Command});
}

Result<void> Client::Stop() {
  logger_->Info("停止 Torva 客户端...");
  if (fakeDNS_) {
    if (auto r = fakeDNS_->Stop(); !r) {
      logger_->Error("停止 FakeDNS 失败: {}", r.error());
    } else {
      logger_->Info("FakeDNS 服务器已停止");
    }
    fakeDNS_.reset();
  }
  if (socks5Listener_) {
    // The flag goes up before the close, so the accept loop already sees it when its pending
    // accept fails. The get() below blocks the calling thread until the close has run, so the
    // first worker must still be running its handlers.
    stopChan_->store(true);
    auto listener = socks5Listener_;
    // The acceptor lives on the first worker; close it there and wait.
    boost::system::error_code ec =
        asio::dispatch(listener->get_executor(), asio::use_future([listener] {
                         boost::system::error_code e;
                         listener->close(e);
                         return e;
                       })).get();
    if (ec) {
      logger_->Error("关闭 SOCKS5 监听器失败: {}", ec.message());
    } else {
      logger_->Info("SOCKS5 服务器已停止");
    }
    socks5Listener_.reset();
    // A new flag is made instead of clearing the old one: a loop that is still winding down goes
    // on reading true, while a later Start hands a fresh false to its own loop.
    stopChan_ = std::make_shared<std::atomic<bool>>(false);
  }
  return Ok();
}

}  // namespace torva::client
