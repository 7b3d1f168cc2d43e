// Address texts as the SOCKS layer prints and parses them: dotted IPv4,
// compressed lower-case IPv6 (an IPv4-mapped address prints as IPv4), and
// host:port joining with brackets around IPv6 literals.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torva::socks5 {

namespace asio = boost::asio;

std::string FormatIPv4(const std::array<std::uint8_t, 4>& b);
// RFC 5952 text: the longest run (first on a tie) of two or more zero groups
// becomes "::"; ::ffff:a.b.c.d prints as a.b.c.d.
std::string FormatIPv6(const std::array<std::uint8_t, 16>& b);
std::string FormatIP(const asio::ip::address& ip);

// A literal IPv4 or IPv6 address (no brackets, no zone); none otherwise.
std::optional<asio::ip::address> ParseIP(std::string_view text);
// The IPv4 form of an address: itself, or the embedded address of an
// IPv4-mapped IPv6 address; none for any other IPv6 address.
std::optional<asio::ip::address_v4> To4(const asio::ip::address& ip);
// An IPv4-mapped IPv6 address as IPv4, any other address unchanged.
asio::ip::address Unmap(const asio::ip::address& ip);

// host:port, with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// True when the text holds a NUL or another control character; such names
// never reach a resolver, a dial or a log line.
bool HasControlChars(std::string_view name);

}  // namespace torva::socks5
