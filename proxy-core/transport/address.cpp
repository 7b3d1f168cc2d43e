/*
 * Converts between an address text and its host and port. Splitting cuts at the last colon, then
 * rejects texts where that cut would be ambiguous; joining adds the brackets that splitting
 * removes. Neither looks at the port's value.
 */
#include "transport/address.hpp"

namespace torva::transport {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error::Format("address {}: {}", addr, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t j = 0, k = 0;
  // front() is valid because a colon was found, so the text is not empty.
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      // "[::1]:80:90" has a colon behind the bracket and gets too many colons; "[::1]80" has an 8
      // there and gets missing port.
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The bracket pair just accepted is skipped by the searches for stray brackets below.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace torva::transport
