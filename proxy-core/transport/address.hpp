// Host and port texts, split and joined: "host:port",
// an IPv6 literal in square brackets ("[::1]:443").
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace torva::transport {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, possibly empty or a service name
};

// Splits "host:port", "[v6]:port"; fails with
// ("address x: missing port in address", "... too many colons in address").
Result<HostPort> SplitHostPort(std::string_view hostport);

// Joins host and port; a host containing a colon is put in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace torva::transport
