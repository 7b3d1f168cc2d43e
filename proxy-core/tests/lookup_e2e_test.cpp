// A name lookup that hangs blocks only its own connection. The real
// torva-client runs in a network namespace whose resolver (resolv.conf)
// points at a DNS server on 127.0.0.1 that never answers, and whose
// /etc/hosts names fast.test; `ip netns exec` puts both files in place.
// With every worker busy on lookups of a name that hangs, a CONNECT to an IP
// literal and one to fast.test must still be answered at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/process.hpp"
#include "testing/socks_net.hpp"

namespace {

using namespace std::chrono_literals;
using torva::testing::BinPath;
using torva::testing::MakeTempDir;
using torva::testing::Process;
using torva::testing::SocksBytes;
using torva::testing::SocksBytesOf;
using torva::testing::SocksTcp;
using torva::testing::SocksTcpListener;
using torva::testing::WriteFile;
using Clock = std::chrono::steady_clock;

// A network namespace with loopback up and its own resolv.conf and hosts.
class DnsNetns {
 public:
  static std::unique_ptr<DnsNetns> Create(std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root to make a network namespace";
      return nullptr;
    }
    std::unique_ptr<DnsNetns> ns(new DnsNetns);
    ns->name_ = fmt::format("torva-dns-{}", getpid());
    torva::testing::Run("/usr/sbin/ip", {"netns", "del", ns->name_});
    if (torva::testing::Run("/usr/sbin/ip", {"netns", "add", ns->name_}).exit_code != 0) {
      *why = "ip netns add failed";
      return nullptr;
    }
    ns->made_ = true;
    torva::testing::Run("/usr/sbin/ip", {"-n", ns->name_, "link", "set", "lo", "up"});
    ns->etc_ = "/etc/netns/" + ns->name_;
    std::filesystem::create_directories(ns->etc_);
    // glibc's defaults, written out: 5 s per try, 2 tries.
    WriteFile(ns->etc_ + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    WriteFile(ns->etc_ + "/hosts", "127.0.0.1 localhost\n127.0.0.1 fast.test\n");
    return ns;
  }
  ~DnsNetns() {
    if (made_) torva::testing::Run("/usr/sbin/ip", {"netns", "del", name_});
    std::error_code ec;
    if (!etc_.empty()) std::filesystem::remove_all(etc_, ec);
  }
  const std::string& name() const { return name_; }
  // Moves the calling thread into the namespace.
  bool Enter() const {
    const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  DnsNetns() = default;
  std::string name_, etc_;
  bool made_ = false;
};

// Threads that must stop before the sockets they use go.
class Background {
 public:
  ~Background() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  template <class F>
  void Run(F f) {
    threads_.emplace_back([this, f = std::move(f)] { f(stop_); });
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The SOCKS5 greeting and a CONNECT to name:port in one write.
SocksBytes ConnectRequest(const std::string& host, int port) {
  SocksBytes b = {5, 1, 0, 5, 1, 0};
  sockaddr_in a{};
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) {
    b.push_back(1);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a.sin_addr);
    b.insert(b.end(), p, p + 4);
  } else {
    b.push_back(3);
    b.push_back(static_cast<std::uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

// From connect to the echoed bytes of a direct CONNECT; none on failure.
std::optional<Clock::duration> TimeConnect(int socks_port, const std::string& host, int port,
                                           std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  SocksTcp c = SocksTcp::Dial(socks_port);
  if (!c.Send(ConnectRequest(host, port))) return std::nullopt;
  auto reply = c.ReadExact(12, limit);
  if (!reply || (*reply)[0] != 5 || (*reply)[1] != 0 || (*reply)[3] != 0) {
    ADD_FAILURE() << "no success reply to the CONNECT to " << host << (reply ? "" : " (none)");
    return std::nullopt;
  }
  if (!c.Send(SocksBytesOf("ping"))) return std::nullopt;
  auto echo = c.ReadExact(4, limit);
  if (!echo || *echo != SocksBytesOf("ping")) {
    ADD_FAILURE() << "no echo through the CONNECT to " << host;
    return std::nullopt;
  }
  return Clock::now() - start;
}

TEST(LookupE2ETest, AHangingLookupDelaysNoParallelConnect) {
  std::string why;
  auto ns = DnsNetns::Create(&why);
  if (!ns) GTEST_SKIP() << why;

  // The body runs in a thread that lives in the namespace, so its sockets
  // and servers are the namespace's.
  std::thread body([&] {
    ASSERT_TRUE(ns->Enter());
    // The DNS server that takes every query and answers none, and the
    // destination, which echoes every connection; their threads (in `bg`)
    // stop before the sockets close.
    torva::testing::SocksFd dns(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = torva::testing::SocksLoopback(53);
    ASSERT_EQ(::bind(dns.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SocksTcpListener echo;
    std::atomic<int> queries{0};
    Background bg;
    bg.Run([&](std::atomic<bool>& stop) {
      char buf[1500];
      while (!stop) {
        pollfd p{dns.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) == 1 && ::recv(dns.get(), buf, sizeof buf, 0) > 0) ++queries;
      }
    });
    bg.Run([&](std::atomic<bool>& stop) {
      std::vector<SocksTcp> conns;
      while (!stop) {
        std::vector<pollfd> ps{{echo.get(), POLLIN, 0}};
        for (auto& c : conns) ps.push_back({c.get(), POLLIN, 0});
        if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
        if (ps[0].revents & POLLIN) conns.push_back(SocksTcp(::accept(echo.get(), nullptr, nullptr)));
        for (std::size_t i = 1; i < ps.size(); ++i) {
          if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
          char buf[4096];
          const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
          if (n > 0) (void)::send(ps[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
      }
    });

    // torva-client sending foreign destinations direct, so every name is
    // looked up twice: by the router and by the direct dial.
    const std::string dir = MakeTempDir();
    const int socks_port = 10800;
    WriteFile(dir + "/config.json",
              fmt::format(R"({{"log_level": "debug", "client": {{"socks5_port": {},
                  "server_addr": "127.0.0.1:1", "token": "t", "protocol": "tcp",
                  "routing": {{"builtin_mode": true, "routing_mode": "china_proxy"}}}}}})",
                          socks_port));
    Process client("/usr/sbin/ip",
                   {"netns", "exec", ns->name(), BinPath("torva-client"), "-config", dir + "/config.json"},
                   {{"LOG_LEVEL", ""}, {"SOCKS5_PORT", ""}, {"SERVER_ADDR", ""}, {"CLIENT_TOKEN", ""},
                    {"CLIENT_ENCRYPT", ""}});
    ASSERT_TRUE(client.WaitForOutput(fmt::format("SOCKS5 服务器启动在端口 {}", socks_port)))
        << client.Out() << client.Err();

    // Enough connections to a name that hangs that every worker (at most 8,
    // taken in turn) has two of them.
    std::vector<SocksTcp> hanging;
    for (int i = 0; i < 16; ++i) {
      hanging.push_back(SocksTcp::Dial(socks_port));
      ASSERT_TRUE(hanging.back().Send(ConnectRequest("hang.test", echo.port())));
    }
    for (int i = 0; i < 200 && queries < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(queries.load(), 2) << "the lookups never reached the silent DNS server";
    std::this_thread::sleep_for(200ms);

    struct Probe {
      std::string host;
    };
    for (const Probe& p : {Probe{"127.0.0.1"}, Probe{"fast.test"}}) {
      SCOPED_TRACE(p.host);
      // Long enough to measure a delay rather than only see it.
      auto took = TimeConnect(socks_port, p.host, echo.port(), 30s);
      ASSERT_TRUE(took) << client.Out() << client.Err() << " running: " << client.Running();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
      std::printf("parallel CONNECT to %s took %lld ms\n", p.host.c_str(), static_cast<long long>(ms));
      RecordProperty("connect_ms_" + p.host, static_cast<int>(ms));
      EXPECT_LT(*took, 2s);
    }
  });
  body.join();
}

}  // namespace
