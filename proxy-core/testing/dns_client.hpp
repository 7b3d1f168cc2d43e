// Test helpers for DNS servers on 127.0.0.1: ask with the real `dig`
// client and read its answer, or exchange raw datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torva::testing {

// Where dig is installed; empty when it is not.
std::string DigPath();

struct DigRecord {
  std::string name;
  std::uint32_t ttl = 0;
  std::string type;
  std::string data;
};

struct DigAnswer {
  bool answered = false;     // a reply came back
  std::string status;        // "NOERROR", "NXDOMAIN", "SERVFAIL", ...
  std::vector<std::string> flags;  // "qr", "aa", "rd", "ra", ...
  int questions = -1;
  std::vector<DigRecord> answers;
  std::string output;        // dig's whole output, for failure messages

  bool HasFlag(const std::string& f) const;
};

// dig @127.0.0.1 -p <port> <name> <type>, one try, a short time limit.
DigAnswer Dig(int port, const std::string& name, const std::string& type);
// dig -x <address>: the PTR query for an IPv4 address.
DigAnswer DigReverse(int port, const std::string& address);

// Sends one datagram to 127.0.0.1:<port> and waits up to `limit` for one
// back; none on time-out.
std::optional<std::vector<std::uint8_t>> DnsExchange(
    int port, const std::vector<std::uint8_t>& datagram,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// A query in wire form: ID 0x1234, RD set, one question of class IN.
std::vector<std::uint8_t> DnsQuery(const std::string& name, std::uint16_t type,
                                   std::uint16_t id = 0x1234);

}  // namespace torva::testing
