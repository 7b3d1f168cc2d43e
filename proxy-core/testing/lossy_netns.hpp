// Test helper: a network namespace reached from the root namespace over a
// link that drops a share of the UDP datagrams in each direction (nftables,
// random per datagram, in a second namespace bridging the two). A server
// started inside the namespace is reached at ns_ip() over that lossy link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace torva::testing {

struct LossCounters {
  int64_t seen = -1;     // UDP datagrams that reached the rule
  int64_t dropped = -1;  // of those, dropped; -1 when unreadable
};

class LossyNetns {
 public:
  // Creates the namespaces, the link and the drop rules. Returns null and
  // sets `why` when this machine cannot (not root, no CAP_NET_ADMIN, no
  // `ip` or `nft`); whatever was half made is removed again.
  static std::unique_ptr<LossyNetns> Create(int loss_percent, std::string* why);
  // Removes the namespaces and the link, whatever state the test left.
  ~LossyNetns();
  LossyNetns(const LossyNetns&) = delete;
  LossyNetns& operator=(const LossyNetns&) = delete;

  // The namespace Start runs programs in, and the one that drops.
  const std::string& name() const { return name_; }
  const std::string& link_name() const { return link_ns_; }
  const std::string& host_link() const { return host_link_; }
  // Address of the root-namespace end and of the namespace end.
  const std::string& host_ip() const { return host_ip_; }
  const std::string& ns_ip() const { return ns_ip_; }

  // Starts `program` inside the namespace.
  std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {}) const;

  // A total outage of the link: while on, every packet crossing it either
  // way is dropped (not only UDP, not at random). False if the rule could
  // not be changed.
  bool SetOutage(bool on) const;

  // Datagrams toward the namespace, and from it toward the root namespace.
  LossCounters Inbound() const;
  LossCounters Outbound() const;

  // Deletes namespaces an earlier run left behind when its process died
  // without cleaning up (their names carry its pid), and ends the programs
  // still running in them. Create calls it.
  static void SweepStale();
  static constexpr const char* kPrefix = "torva-loss-";

 private:
  LossyNetns() = default;
  int64_t Counter(const std::string& counter) const;

  std::string name_, link_ns_, host_link_, host_ip_, ns_ip_, rules_dir_;
  bool created_ = false;
};

}  // namespace torva::testing
