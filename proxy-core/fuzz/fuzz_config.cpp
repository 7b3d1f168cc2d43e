// The proxy core's configuration file, and the fake-DNS settings embedded
// in it (decoded on their own when the client starts).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torva::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config cfg;
  if (DecodeConfig(text, cfg) && !cfg.Client.FakeDNS.empty()) {
    (void)ParseFakeDNSConfig(cfg.Client.FakeDNS);
  }
  (void)ParseFakeDNSConfig(text);
  return 0;
}
