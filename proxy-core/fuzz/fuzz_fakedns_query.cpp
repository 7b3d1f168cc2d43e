// DNS queries to the fake-DNS server, as one datagram each. The low bit of
// the query ID picks a service with or without an IPv6 pool; both have
// small pools and caches so that exhaustion and eviction are reached.
// Every reply must echo the ID, carry QR and decode as a DNS message.
#include <stdbool.h>  // before ldns, which otherwise defines bool as a macro under clang

#include <boost/asio/io_context.hpp>
#include <ldns/ldns.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fakedns/fakedns.hpp"
#include "fakedns/server.hpp"

namespace asio = boost::asio;
using namespace torva;

namespace {

struct Fixture {
  // Never run: the services' own DNS servers and tickers stay idle, the
  // queries go straight to the handler.
  asio::io_context io;
  logger::Logger log{"debug", [](std::string_view) {}};
  std::shared_ptr<fakedns::FakeDNS> v4;
  std::shared_ptr<fakedns::FakeDNS> v6;

  static std::shared_ptr<fakedns::FakeDNS> Make(const logger::Logger& log, asio::io_context& io,
                                                std::string v6pool) {
    config::FakeDNSConfig cfg = config::GetDefaultFakeDNSConfig();
    cfg.Enabled = true;
    cfg.ListenAddr = "127.0.0.1";
    cfg.ListenPort = 0;
    cfg.IPPool = "198.18.0.0/27";
    cfg.IPv6Pool = std::move(v6pool);
    cfg.CacheSize = 16;
    auto s = fakedns::FakeDNS::New(cfg, log, io.get_executor());
    if (!s->Start("127.0.0.1:0")) std::abort();
    return s;
  }

  Fixture() : v4(Make(log, io, "")), v6(Make(log, io, "fc00::/120")) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  // The server cuts longer datagrams to its buffer.
  const std::size_t n = std::min(size, fakedns::kDNSBufferSize);
  fakedns::FakeDNS& service = (n > 1 && (data[1] & 1)) ? *f.v6 : *f.v4;
  auto reply = fakedns::handleDNSRequest(service, std::span<const std::uint8_t>(data, n), f.log);
  if (!reply) return 0;
  const auto& r = *reply;
  if (r.size() < 12 || r[0] != data[0] || r[1] != data[1] || !(r[2] & 0x80)) std::abort();
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, r.data(), r.size()) != LDNS_STATUS_OK) std::abort();
  ldns_pkt_free(pkt);
  return 0;
}
