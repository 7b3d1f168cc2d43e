/*
 * Splits address texts into host and port, joins them again, recognises IP literals and orders
 * address lists. ParseHostPort tries SplitHostPort first and falls back to the whole text, then
 * uses the literal tests to set is_ip. Those tests and sortIPs all rest on Pton, so they agree on
 * what counts as an address. The functions keep no state.
 */
#include "doh/host_port.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace torva::doh {

namespace {

// The pton functions want a terminated string; literals are short.
bool Pton(int family, std::string_view s, void* out) {
  if (s.empty() || s.size() > 63 || s.find('\0') != std::string_view::npos) return false;
  std::string text(s);
  return inet_pton(family, text.c_str(), out) == 1;
}

struct Split {
  std::string host, port;
  bool ok = false;
};

// host:port splitting with the usual rules: a bracketed host must be followed
// directly by ":port", an unbracketed host holds no colon, and no stray
// brackets appear anywhere.
Split SplitHostPort(std::string_view a) {
  Split r;
  auto i = a.rfind(':');
  if (i == std::string_view::npos) return r;
  std::size_t j = 0, k = 0;
  if (a.front() == '[') {
    auto end = a.find(']');
    // In "[2001:db8::1]:443" the bracket closes at 12 and the last colon is at 13, so the split
    // goes on. Without ":443" the last colon is at 10, inside the brackets, and the split fails.
    if (end == std::string_view::npos || end + 1 != i) return r;
    r.host = std::string(a.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    r.host = std::string(a.substr(0, i));
    if (r.host.find(':') != std::string::npos) return r;
  }
  // j and k skip the bracket pair already accepted; for an unbracketed host both are 0, so a
  // bracket at any position fails.
  if (a.substr(j).find('[') != std::string_view::npos) return r;
  if (a.substr(k).find(']') != std::string_view::npos) return r;
  // The port is not checked: it may be empty or no number.
  r.port = std::string(a.substr(i + 1));
  r.ok = true;
  return r;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  unsigned char buf[4];
  return Pton(AF_INET, s, buf);
}

bool IsIPv6(std::string_view s) {
  unsigned char buf[16];
  return s.find(':') != std::string_view::npos && Pton(AF_INET6, s, buf);
}

bool IsIP(std::string_view s) { return IsIPv4(s) || IsIPv6(s); }

HostPort ParseHostPort(std::string_view address) {
  HostPort hp;
  Split s = SplitHostPort(address);
  if (s.ok) {
    hp.host = std::move(s.host);
    hp.port = std::move(s.port);
  } else {
    // A bare "2001:db8::1" ends up here because its host part holds colons; the whole text is then
    // recognised as an IP below.
    hp.host = std::string(address);
  }
  if (IsIP(hp.host)) {
    hp.is_ip = true;
  } else if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']' &&
             IsIP(std::string_view(hp.host).substr(1, hp.host.size() - 2))) {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
    hp.is_ip = true;
  }
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets, since a colon in it is what adds them.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::vector<std::string> sortIPs(const std::vector<std::string>& ips) {
  // This return comes before the filter, so a single entry is passed on even if it is no address.
  if (ips.size() < 2) return ips;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> v4, v6;
  for (const auto& ip : ips) {
    unsigned char b6[16];
    if (IsIPv4(ip)) {
      v4.push_back(ip);
    } else if (ip.find(':') != std::string::npos && Pton(AF_INET6, ip, b6)) {
      (std::memcmp(b6, kMapped, sizeof kMapped) == 0 ? v4 : v6).push_back(ip);
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace torva::doh
