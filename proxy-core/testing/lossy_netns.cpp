#include "testing/lossy_netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

namespace torva::testing {

namespace {

using namespace std::chrono_literals;

std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

const std::string& IpTool() {
  static const std::string p = FindTool("ip");
  return p;
}
const std::string& NftTool() {
  static const std::string p = FindTool("nft");
  return p;
}

RunResult Ip(const std::vector<std::string>& args) { return Run(IpTool(), args, {}, "", 10s); }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Failure(const std::string& what, const RunResult& r) {
  return fmt::format("{} failed (exit {}): {}", what, r.exit_code, Trim(r.err + r.out));
}

// Whether an IPv4 address of the root namespace is in the way of the /30
// block starting at `base`: it lies in the block, or its own network
// (a /16 or narrower) overlaps it. Wide networks such as a 10.0.0.0/8 on
// the uplink are no obstacle: the /30 route is more specific.
bool Overlaps(uint32_t base, uint32_t addr, int prefix) {
  if ((addr & ~3u) == base) return true;
  if (prefix < 16 || prefix > 32) return false;
  const uint32_t mask = prefix == 32 ? ~0u : ~(~0u >> prefix);
  return (addr & mask) == (base & mask);
}

std::vector<std::pair<uint32_t, int>> RootAddresses() {
  std::vector<std::pair<uint32_t, int>> out;
  const RunResult r = Ip({"-o", "-4", "addr", "show"});
  static const std::regex re(R"(inet (\d+\.\d+\.\d+\.\d+)/(\d+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) {
    in_addr a{};
    if (inet_pton(AF_INET, (*it)[1].str().c_str(), &a) == 1) {
      out.emplace_back(ntohl(a.s_addr), std::stoi((*it)[2].str()));
    }
  }
  return out;
}

std::string Dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// Serialises the choice of a free block between concurrent test processes
// (parallel ctest): held from reading the addresses in use until ours is set.
class HostLock {
 public:
  HostLock() : fd_(open("/tmp/torva-lossy-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      // Bounded: a holder only runs a few `ip` commands.
      for (int i = 0; i < 1000 && flock(fd_, LOCK_EX | LOCK_NB) != 0; ++i) usleep(10 * 1000);
    }
  }
  ~HostLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

std::atomic<int> next_index{0};

}  // namespace

void LossyNetns::SweepStale() {
  if (IpTool().empty()) return;
  const RunResult r = Ip({"netns", "list"});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string ns = line.substr(0, line.find(' '));
    if (ns.rfind(kPrefix, 0) != 0) continue;
    const std::string rest = ns.substr(std::string(kPrefix).size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (...) {
      continue;
    }
    if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    // Its servers outlived it (orphans of a killed test run): end them
    // with the namespace, or they would hold its sockets forever.
    std::istringstream pids(Ip({"netns", "pids", ns}).out);
    for (pid_t orphan = 0; pids >> orphan;) {
      if (orphan > 1) kill(orphan, SIGKILL);
    }
    Ip({"netns", "del", ns});
  }
}

std::unique_ptr<LossyNetns> LossyNetns::Create(int loss_percent, std::string* why) {
  auto fail = [&](std::string text) -> std::unique_ptr<LossyNetns> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (IpTool().empty()) return fail("the `ip` program (iproute2) is not installed");
  if (NftTool().empty()) return fail("the `nft` program (nftables) is not installed");
  SweepStale();

  std::unique_ptr<LossyNetns> n(new LossyNetns());
  const int index = next_index++;
  const pid_t pid = getpid();
  n->name_ = fmt::format("{}{}-{}", kPrefix, pid, index);
  n->link_ns_ = n->name_ + "-link";
  // Interface names are at most 15 characters; only the root end's name
  // must be unique, the others live in namespaces of their own.
  n->host_link_ = fmt::format("tl{}x{}h", pid, index % 1000);

  // These names carry our pid and an index this process has not used, so
  // anything already under them was left by a dead process that had our pid.
  Ip({"link", "del", n->host_link_});
  Ip({"netns", "del", n->name_});
  Ip({"netns", "del", n->link_ns_});
  RunResult r = Ip({"netns", "add", n->name_});
  if (r.exit_code != 0) {
    return fail(Failure("creating a network namespace (needs root or CAP_NET_ADMIN)", r));
  }
  n->created_ = true;
  r = Ip({"netns", "add", n->link_ns_});
  if (r.exit_code != 0) return fail(Failure("creating a network namespace", r));

  // root [host_link] <-> [to-host] bridge [to-server] <-> [eth0] server
  // namespace. The drops happen in the middle, on the bridge ports'
  // ingress: the transports batch datagrams with UDP GSO, and a hook in an
  // endpoint's own stack sees a whole batch as one packet. With GSO capped
  // at one segment on both outer ends, every datagram crosses the middle as
  // a packet of its own and is dropped, or not, by itself.
  const std::string& L = n->link_ns_;
  const std::string& S = n->name_;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", n->host_link_, "type", "veth", "peer", "name", "to-host", "netns", L},
           {"-n", L, "link", "add", "to-server", "type", "veth", "peer", "name", "eth0", "netns",
            S},
           {"-n", L, "link", "add", "br0", "type", "bridge"},
           {"-n", L, "link", "set", "to-host", "master", "br0"},
           {"-n", L, "link", "set", "to-server", "master", "br0"},
           {"link", "set", n->host_link_, "gso_max_segs", "1"},
           {"-n", S, "link", "set", "eth0", "gso_max_segs", "1"}}) {
    r = Ip(args);
    if (r.exit_code != 0) return fail(Failure("ip " + fmt::format("{}", fmt::join(args, " ")), r));
  }

  {
    HostLock lock;
    const auto in_use = RootAddresses();
    // 10.213.0.0/16 holds 16384 blocks of four; start somewhere that
    // depends on this process so parallel runs rarely probe the same ones.
    constexpr uint32_t kNet = (10u << 24) | (213u << 16);
    const uint32_t start =
        static_cast<uint32_t>(pid * 131 + index * 7 +
                              std::chrono::steady_clock::now().time_since_epoch().count()) %
        16384;
    uint32_t base = 0;
    for (uint32_t i = 0; i < 16384 && base == 0; ++i) {
      const uint32_t b = kNet + ((start + i) % 16384) * 4;
      bool taken = false;
      for (const auto& [a, p] : in_use) taken = taken || Overlaps(b, a, p);
      if (!taken) base = b;
    }
    if (base == 0) return fail("no free /30 block left in 10.213.0.0/16");
    n->host_ip_ = Dotted(base + 1);
    n->ns_ip_ = Dotted(base + 2);
    r = Ip({"addr", "add", n->host_ip_ + "/30", "dev", n->host_link_});
    if (r.exit_code != 0) return fail(Failure("addressing the root end of the link", r));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", n->host_link_, "up"},
           {"-n", L, "link", "set", "to-host", "up"},
           {"-n", L, "link", "set", "to-server", "up"},
           {"-n", L, "link", "set", "br0", "up"},
           {"-n", S, "addr", "add", n->ns_ip_ + "/30", "dev", "eth0"},
           {"-n", S, "link", "set", "eth0", "up"},
           {"-n", S, "link", "set", "lo", "up"}}) {
    r = Ip(args);
    if (r.exit_code != 0) return fail(Failure("ip " + fmt::format("{}", fmt::join(args, " ")), r));
  }

  // Only UDP is dropped: ARP and the like keep the link itself up, and the
  // server namespace's loopback (where a test's destinations live) is clean.
  n->rules_dir_ = MakeTempDir();
  const std::string rules = n->rules_dir_ + "/loss.nft";
  WriteFile(rules, fmt::format(R"(table netdev torva_loss {{
  counter seen_in {{ }}
  counter dropped_in {{ }}
  counter seen_out {{ }}
  counter dropped_out {{ }}
  chain toward_server {{
    type filter hook ingress device "to-host" priority 0; policy accept;
    meta l4proto udp counter name seen_in
    meta l4proto udp numgen random mod 100 < {0} counter name dropped_in drop
  }}
  chain toward_host {{
    type filter hook ingress device "to-server" priority 0; policy accept;
    meta l4proto udp counter name seen_out
    meta l4proto udp numgen random mod 100 < {0} counter name dropped_out drop
  }}
}}
)",
                               loss_percent));
  r = Run(IpTool(), {"netns", "exec", L, NftTool(), "-f", rules}, {}, "", 10s);
  if (r.exit_code != 0) return fail(Failure("loading the nftables drop rules", r));
  return n;
}

LossyNetns::~LossyNetns() {
  if (created_) {
    // Deleting a namespace destroys its pairs too, but only once the
    // kernel gets to it; deleting the root end first frees the address now.
    Ip({"link", "del", host_link_});
    Ip({"netns", "del", name_});
    Ip({"netns", "del", link_ns_});
  }
  if (!rules_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(rules_dir_, ec);
  }
}

std::unique_ptr<Process> LossyNetns::Start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env) const {
  // `ip netns exec` execs the program in place, so the Process's pid (and
  // its kill on destruction) is the program's own.
  std::vector<std::string> all{"netns", "exec", name_, program};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Process>(IpTool(), all, env);
}

int64_t LossyNetns::Counter(const std::string& counter) const {
  const RunResult r = Run(IpTool(),
                          {"netns", "exec", link_ns_, NftTool(), "-j", "list", "counter", "netdev",
                           "torva_loss", counter},
                          {}, "", 10s);
  if (r.exit_code != 0) return -1;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("nftables")) return -1;
  for (const auto& item : j["nftables"]) {
    if (item.contains("counter")) return item["counter"].value("packets", int64_t{-1});
  }
  return -1;
}

bool LossyNetns::SetOutage(bool on) const {
  if (!on) {
    return Run(IpTool(), {"netns", "exec", link_ns_, NftTool(), "delete", "table", "netdev", "torva_outage"},
               {}, "", 10s)
               .exit_code == 0;
  }
  const std::string rules = rules_dir_ + "/outage.nft";
  WriteFile(rules, R"(table netdev torva_outage {
  chain toward_server {
    type filter hook ingress device "to-host" priority -10; policy drop;
  }
  chain toward_host {
    type filter hook ingress device "to-server" priority -10; policy drop;
  }
}
)");
  return Run(IpTool(), {"netns", "exec", link_ns_, NftTool(), "-f", rules}, {}, "", 10s).exit_code == 0;
}

LossCounters LossyNetns::Inbound() const { return {Counter("seen_in"), Counter("dropped_in")}; }
LossCounters LossyNetns::Outbound() const { return {Counter("seen_out"), Counter("dropped_out")}; }

}  // namespace torva::testing
