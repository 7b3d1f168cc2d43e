// The JSON answer of a DNS-over-HTTPS resolver ("application/dns-json").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace torva::doh {

struct DNSAnswer {
  std::string name;
  std::int64_t type = 0;  // record type: 1 A, 5 CNAME, 28 AAAA
  std::int64_t TTL = 0;
  std::string data;
};

struct DNSResponse {
  std::int64_t Status = 0;  // DNS response code
  bool TC = false;
  bool RD = false;
  bool RA = false;
  bool AD = false;
  bool CD = false;
  std::vector<DNSAnswer> Answer;
};

// Decodes one JSON object. Keys match exactly or else case-insensitively,
// unknown keys are ignored, null leaves a field as it is, and a value of
// another type than the field's is an error.
Result<DNSResponse> DecodeDNSResponse(std::string_view body);

}  // namespace torva::doh
