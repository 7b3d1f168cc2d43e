// DNS-over-HTTPS answers ("application/dns-json") as the resolver decodes
// them from the response body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "doh/dns_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto resp = torva::doh::DecodeDNSResponse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)resp;
  return 0;
}
