// Test helper: a SOCKS5 handler whose callbacks record what they see and
// answer as the test sets up, and a fake-address provider with a fixed pool.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "socks5/fakedns.hpp"
#include "socks5/handler.hpp"
#include "testing/socks_loop_conn.hpp"
#include "testing/socks_net.hpp"

namespace torva::testing {

using socks5::FakeDNSProvider;
using socks5::Handler;
using socks5::NewHandlerWithUDP;
using socks5::OnConnect;
using socks5::Request;
using socks5::RouteDecider;

// What the handler's callbacks saw, and how they answer.
struct Env {
  std::mutex mu;
  std::vector<Request> requests;
  std::vector<std::string> routed;
  std::map<std::string, std::string> verdicts;  // host → verdict; none: no router answer
  int tunnel_port = 0;                          // far end of onConnect; 0: it fails

  std::vector<Request> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::vector<std::string> Routed() {
    std::lock_guard lock(mu);
    return routed;
  }
};

inline Handler MakeHandler(std::shared_ptr<Env> env, bool enableUDP, bool withRouter = true) {
  OnConnect onConnect = [env](boost::asio::ip::tcp::socket&,
                              const Request& r) -> boost::asio::awaitable<Result<transport::ConnectionPtr>> {
    int port;
    {
      std::lock_guard lock(env->mu);
      env->requests.push_back(r);
      port = env->tunnel_port;
    }
    if (port == 0) co_return Error("boom");
    co_return co_await SocksDialLoop(port);
  };
  RouteDecider router;
  if (withRouter) {
    router = [env](const std::string& host) -> boost::asio::awaitable<std::string> {
      std::lock_guard lock(env->mu);
      env->routed.push_back(host);
      auto it = env->verdicts.find(host);
      co_return it == env->verdicts.end() ? "proxy" : it->second;
    };
  }
  return NewHandlerWithUDP(std::move(onConnect), std::move(router), enableUDP);
}

inline SocksTcp Greeted(int port) {
  SocksTcp c = SocksTcp::Dial(port);
  EXPECT_TRUE(c.Send({5, 1, 0}));
  EXPECT_EQ(c.ReadExact(2), (SocksBytes{5, 0}));
  return c;
}

// A fake-address pool 198.18.0.0/16 in which only 198.18.0.5 is mapped.
class StubFakeDNS : public FakeDNSProvider {
 public:
  std::optional<boost::asio::ip::address_v4> Allocate(const std::string& domain) override {
    if (domain == "example.com") return boost::asio::ip::make_address_v4("198.18.0.7");
    return std::nullopt;
  }
  std::optional<boost::asio::ip::address_v6> AllocateV6(const std::string&) override {
    return boost::asio::ip::make_address_v6("fc00::7");
  }
  std::optional<std::string> GetDomain(const boost::asio::ip::address& ip) override {
    if (ip == boost::asio::ip::make_address("198.18.0.5")) return "example.com";
    return std::nullopt;
  }
  bool IsFakeIP(const boost::asio::ip::address& ip) override {
    return ip.is_v4() && (ip.to_v4().to_uint() >> 16) == ((198u << 8) | 18u);
  }
  bool SupportsIPv6() override { return ipv6.load(); }
  std::atomic<bool> ipv6{false};  // the test switches it while the relay runs
};

}  // namespace torva::testing
