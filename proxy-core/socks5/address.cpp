/*
 * Converts between address bytes and text without keeping state. FormatIP picks the formatter by
 * family, and the IPv6 one hands mapped addresses to the IPv4 one; To4 and Unmap make the same
 * reduction on address objects.
 */
#include "socks5/address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace torva::socks5 {

std::string FormatIPv4(const std::array<std::uint8_t, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string FormatIPv6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, sizeof kMapped) == 0) {
    return FormatIPv4({b[12], b[13], b[14], b[15]});
  }
  std::uint16_t g[8];
  // Joins two bytes in network order: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so the first of equal runs is kept.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;

  std::string out;
  // The longest text: 8 groups of 4 digits and 7 colons.
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or straight after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
  return out;
}

std::string FormatIP(const asio::ip::address& ip) {
  if (ip.is_v4()) return FormatIPv4(ip.to_v4().to_bytes());
  return FormatIPv6(ip.to_v6().to_bytes());
}

std::optional<asio::ip::address> ParseIP(std::string_view text) {
  // inet_pton wants a terminated string and refuses zones, brackets and
  // leading zeros in IPv4 octets.
  if (text.size() > 45) return std::nullopt;
  // 45 characters at most, plus the terminator.
  char z[46];
  std::memcpy(z, text.data(), text.size());
  z[text.size()] = '\0';
  asio::ip::address_v4::bytes_type v4;
  if (inet_pton(AF_INET, z, v4.data()) == 1) return asio::ip::address(asio::ip::address_v4(v4));
  asio::ip::address_v6::bytes_type v6;
  if (inet_pton(AF_INET6, z, v6.data()) == 1) return asio::ip::address(asio::ip::address_v6(v6));
  return std::nullopt;
}

std::optional<asio::ip::address_v4> To4(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return std::nullopt;
}

asio::ip::address Unmap(const asio::ip::address& ip) {
  if (auto v4 = To4(ip)) return *v4;
  return ip;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool HasControlChars(std::string_view name) {
  // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace torva::socks5
