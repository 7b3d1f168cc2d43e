// Address texts of the server setting: host:port splitting, IP literal tests
// and the IPv4-first ordering of resolved addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torva::doh {

struct HostPort {
  std::string host;
  std::string port;  // empty when the address has none
  bool is_ip = false;
};

// Splits "host:port" / "[v6]:port". An address that cannot be split keeps the
// whole text as host. A bracketed IP literal without port loses its brackets.
HostPort ParseHostPort(std::string_view address);

// host:port with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

bool IsIP(std::string_view s);    // IPv4 or IPv6 literal, no zone
bool IsIPv4(std::string_view s);  // dotted quad only
bool IsIPv6(std::string_view s);  // colon form only (may embed a dotted quad)

// IPv4 (and IPv4-mapped IPv6) first, then IPv6, each in list order; entries
// that are no IP literal are dropped. Lists under two entries come back as
// they are.
std::vector<std::string> sortIPs(const std::vector<std::string>& ips);

}  // namespace torva::doh
