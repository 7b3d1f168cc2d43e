// The SOCKS5 greeting and request as the handler reads them from a client
// socket: each input is written into a fresh loopback connection whose
// write side is then shut, so every read ends at the input's end. Nothing
// leaves the machine: "direct" is never chosen, and the tunnel is either
// refused or an in-memory connection at its end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "memory_conn.hpp"
#include "socks5/handler.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace socks5 = torva::socks5;

namespace {

// Addresses in 198.18.0.0/16 are fake; 198.18.0.1 is mapped to a name.
class StubFakeDNS final : public socks5::FakeDNSProvider {
 public:
  std::optional<asio::ip::address_v4> Allocate(const std::string&) override { return std::nullopt; }
  std::optional<asio::ip::address_v6> AllocateV6(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetDomain(const asio::ip::address& ip) override {
    if (ip == asio::ip::make_address("198.18.0.1")) return "mapped.example";
    return std::nullopt;
  }
  bool IsFakeIP(const asio::ip::address& ip) override {
    return ip.is_v4() && (ip.to_v4().to_uint() >> 16) == ((198u << 8) | 18u);
  }
  bool SupportsIPv6() override { return false; }
};

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<socks5::Handler> handler;

  Fixture() {
    auto onConnect = [](tcp::socket&, const socks5::Request& req)
        -> asio::awaitable<torva::Result<torva::transport::ConnectionPtr>> {
      if (req.Port % 2 == 0) co_return torva::Error("no tunnel here");
      co_return std::make_unique<torva::fuzz::MemoryConnection>(std::span<const std::uint8_t>{}, 1);
    };
    auto router = [](const std::string& host) -> asio::awaitable<std::string> {
      co_return host.size() % 2 == 0 ? "block" : "proxy";
    };
    handler = std::make_unique<socks5::Handler>(onConnect, router, true);
    handler->SetFakeDNS(std::make_shared<StubFakeDNS>());
    socks5::Limits limits;
    limits.negotiation = 2s;
    limits.dial = 1s;
    limits.drain = 100ms;
    limits.afterClientEnd = 100ms;
    handler->SetLimits(limits);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // More than fits in the socket buffers would block the write below; the
  // greeting and request are far shorter anyway.
  if (size > 16384) return 0;
  static Fixture f;
  // The set-up runs on the io_context too: Asio retries calls that
  // libFuzzer's timer signals interrupt, which blocking calls would not.
  bool done = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
        tcp::socket client(f.io);
        tcp::socket server(f.io);
        // The kernel completes the connection before it is accepted.
        auto [cec] = co_await client.async_connect(f.acceptor.local_endpoint(), nothrow);
        auto [aec] = co_await f.acceptor.async_accept(server, nothrow);
        if (cec || aec) std::abort();
        auto [wec, n] = co_await asio::async_write(client, asio::buffer(data, size), nothrow);
        if (wec) std::abort();
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
        (void)co_await f.handler->Handle(std::move(server));
        done = true;
      },
      asio::detached);
  f.io.run_for(5s);
  f.io.restart();
  if (!done) std::abort();  // the handler hung on a closed input
  return 0;
}
