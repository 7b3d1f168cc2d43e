/*
 * Answers DNS queries over UDP with fake addresses taken from the service. A coroutine on a strand
 * receives one datagram, has it parsed and turned into a complete reply, sends that, and only then
 * receives the next. Start binds the socket and launches the coroutine; Stop and Close take the
 * socket out of the shared state and close it on the strand, which ends the pending receive. The
 * mutex guards the current socket and its local endpoint, while socket operations after startup
 * belong to the strand.
 */
#include "fakedns/server.hpp"

#include <stdbool.h>  // ldns defines bool for C unless this came first
#include <ldns/ldns.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <cstdlib>
#include <future>

#include "fakedns/fakedns.hpp"

namespace torva::fakedns {

namespace {

// Completions yield a tuple with the error code first instead of throwing, so the serving loop can
// tell a closed socket from a failed send.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Masks for the second 16-bit word of the DNS header. The opcode is shifted in at bit 11, and the
// rcode takes the low four bits.
constexpr std::uint16_t kFlagQR = 0x8000;
constexpr std::uint16_t kFlagAA = 0x0400;
constexpr std::uint16_t kFlagRD = 0x0100;
constexpr std::uint16_t kFlagRA = 0x0080;
constexpr std::uint16_t kFlagCD = 0x0010;
constexpr unsigned kRcodeFormErr = 1;
constexpr unsigned kRcodeServFail = 2;
constexpr unsigned kRcodeNXDomain = 3;

// Frees the packet with its records, so question and owner pointers taken from it are valid only
// while the packet lives.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RRFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RRPtr = std::unique_ptr<ldns_rr, RRFree>;

// ldns hands out malloc'ed texts.
std::string TakeText(char* s) {
  if (!s) return {};
  std::string out(s);
  std::free(s);
  return out;
}

// DNS integers are big-endian: 0x8580 goes out as 0x85, 0x80.
void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::string TrimDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Appends one record in wire form, names uncompressed.
bool AppendRR(std::vector<std::uint8_t>& out, const ldns_rr* rr, int section) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  // On failure nothing has been appended, so a caller can drop the record without repairing the
  // buffer.
  if (ldns_rr2wire(&wire, rr, section, &size) != LDNS_STATUS_OK) return false;
  out.insert(out.end(), wire, wire + size);
  std::free(wire);
  return true;
}

// A record for the question's owner, as asked: class IN, the given TTL.
RRPtr NewAnswer(const ldns_rdf* owner, ldns_rr_type type, std::uint32_t ttl, ldns_rdf* rdata) {
  RRPtr rr(ldns_rr_new());
  // Cloned because the record frees its owner name, while the original still belongs to the parsed
  // packet. The rdata is not cloned: pushing it hands it over to the record.
  ldns_rr_set_owner(rr.get(), ldns_rdf_clone(owner));
  ldns_rr_set_type(rr.get(), type);
  ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr.get(), ttl);
  ldns_rr_push_rdf(rr.get(), rdata);
  return rr;
}

std::uint32_t AnswerTTL(std::int64_t ttl) {
  // The top bit of a TTL makes resolvers treat it as 0; keep within range.
  if (ttl < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ttl, 0x7fffffff));
}

}  // namespace

// Reverse names list the octets backwards: "4.3.18.198.in-addr.arpa." gives the labels 4, 3, 18,
// 198 and so 198.18.3.4. Labels that are not valid octets are left for the address parser to
// refuse.
std::optional<asio::ip::address_v4> extractIPFromPTR(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view suffix = ".in-addr.arpa";
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  name.remove_suffix(suffix.size());
  std::string_view labels[4];
  int n = 0;
  for (;;) {
    const auto dot = name.find('.');
    // Tested before the write, so a fifth label cannot run past the array.
    if (n == 4) return std::nullopt;
    labels[n++] = name.substr(0, dot);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (n != 4) return std::nullopt;
  const std::string text = fmt::format("{}.{}.{}.{}", labels[3], labels[2], labels[1], labels[0]);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

// Turns one datagram into one reply, or into nothing when it must be ignored. Answers are
// serialised into their own buffer first, because the header in front of them needs the final
// rcode and answer count.
std::optional<std::vector<std::uint8_t>> handleDNSRequest(FakeDNS& service,
                                                          std::span<const std::uint8_t> query,
                                                          const logger::Logger& logger) {
  // A DNS header is 12 bytes; anything shorter may not even have an id and flags to echo.
  if (query.size() < 12) return std::nullopt;
  // A response is never answered: two servers must not echo each other.
  if (query[2] & 0x80) return std::nullopt;
  // Read from the raw bytes because the error reply below has no parsed packet to take it from.
  const unsigned rawOpcode = (query[2] >> 3) & 0x0f;

  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, query.data(), query.size()) != LDNS_STATUS_OK) {
    // A bare 12-byte header: the id, the flags and four zero counts. For opcode 0 the flags are
    // 0x8001. This path returns before the query counter is raised.
    std::vector<std::uint8_t> out = {query[0], query[1]};
    Put16(out, kFlagQR | (rawOpcode << 11) | kRcodeFormErr);
    for (int i = 0; i < 4; ++i) Put16(out, 0);
    return out;
  }
  PktPtr pkt(raw);
  Statistics& stats = service.statistics();
  stats.DNSQueries.fetch_add(1);

  const unsigned opcode = static_cast<unsigned>(ldns_pkt_get_opcode(pkt.get())) & 0x0f;
  const std::uint32_t ttl = AnswerTTL(service.config().TTL);
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  const std::size_t qn = questions ? ldns_rr_list_rr_count(questions) : 0;

  // Shared by all questions in the packet: answers pile up in order, and a later failure replaces
  // an earlier code.
  unsigned rcode = 0;
  std::vector<std::uint8_t> answers;
  unsigned ancount = 0;
  auto add = [&](RRPtr rr) {
    // The count follows records actually written, so the header cannot announce one that failed to
    // serialise.
    if (AppendRR(answers, rr.get(), LDNS_SECTION_ANSWER)) ++ancount;
  };

  for (std::size_t i = 0; i < qn; ++i) {
    const ldns_rr* q = ldns_rr_list_rr(questions, i);
    const ldns_rdf* owner = ldns_rr_owner(q);
    const std::string name = TakeText(ldns_rdf2str(owner));
    const ldns_rr_type type = ldns_rr_get_type(q);
    logger.Debug("DNS查询: {} ({})", name, TakeText(ldns_rr_type2str(type)));

    if (type == LDNS_RR_TYPE_A) {
      const std::string domain = TrimDot(name);
      if (auto ip = service.Allocate(domain)) {
        const auto b = ip->to_bytes();
        add(NewAnswer(owner, LDNS_RR_TYPE_A, ttl, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, b.data())));
        logger.Debug("DNS响应: {} -> {}", domain, ip->to_string());
      } else {
        logger.Warn("无法为域名 {} 分配IP", domain);
        rcode = kRcodeServFail;
      }
    } else if (type == LDNS_RR_TYPE_PTR) {
      auto ip = extractIPFromPTR(name);
      std::optional<std::string> domain;
      if (ip) domain = service.GetDomain(asio::ip::address(*ip));
      // The trailing dot makes the stored name absolute. The target is null both when no mapping
      // exists and when the name cannot be turned into a DNS name, and either way the result is
      // NXDOMAIN.
      ldns_rdf* target = domain ? ldns_dname_new_frm_str((*domain + ".").c_str()) : nullptr;
      if (target) {
        add(NewAnswer(owner, LDNS_RR_TYPE_PTR, ttl, target));
        logger.Debug("PTR响应: {} -> {}", ip->to_string(), *domain);
      } else {
        rcode = kRcodeNXDomain;
      }
    } else if (type == LDNS_RR_TYPE_AAAA) {
      // Without IPv6 the reply is empty with rcode 0, which says the name exists but has no such
      // record. NXDOMAIN would deny the whole name, and a client could then give up on its A
      // record too.
      if (service.SupportsIPv6()) {
        const std::string domain = TrimDot(name);
        if (auto ip = service.AllocateV6(domain)) {
          const auto b = ip->to_bytes();
          add(NewAnswer(owner, LDNS_RR_TYPE_AAAA, ttl,
                        ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, b.data())));
          logger.Debug("DNS响应(IPv6): {} -> {}", domain, ip->to_string());
        } else {
          logger.Warn("无法为域名 {} 分配IPv6地址", domain);
          rcode = kRcodeServFail;
        }
      } else {
        logger.Debug("IPv6未启用: {}", name);
      }
    } else {
      rcode = kRcodeNXDomain;
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(12 + 512);
  Put16(out, ldns_pkt_id(pkt.get()));
  // A plain query with recursion desired gets 0x8000 + 0x0400 + 0x0080 + 0x0100 = 0x8580, or
  // 0x8583 with NXDOMAIN.
  unsigned flags = kFlagQR | (opcode << 11) | kFlagAA | kFlagRA | (rcode & 0x0f);
  if (opcode == 0) {
    if (ldns_pkt_rd(pkt.get())) flags |= kFlagRD;
    if (ldns_pkt_cd(pkt.get())) flags |= kFlagCD;
  }
  Put16(out, flags);
  std::vector<std::uint8_t> question;
  // Only the first question is echoed. It is built in a side buffer because its count is written
  // before it, and the count must be 0 if it cannot be serialised.
  if (qn > 0 && AppendRR(question, ldns_rr_list_rr(questions, 0), LDNS_SECTION_QUESTION)) {
    Put16(out, 1);
  } else {
    Put16(out, 0);
  }
  Put16(out, ancount);
  Put16(out, 0);
  Put16(out, 0);
  out.insert(out.end(), question.begin(), question.end());
  out.insert(out.end(), answers.begin(), answers.end());
  return out;
}

// Splits at the last colon, so an IPv6 host needs brackets: "[::1]:53" gives ::1 and port 53,
// while "::1:53" is refused. ":53" listens on all IPv4 addresses.
Result<asio::ip::udp::endpoint> ResolveListenAddress(const std::string& listenAddr) {
  auto bad = [&](std::string_view why) {
    return Error::Format("listen udp {}: {}", listenAddr, why);
  };
  const auto colon = listenAddr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = listenAddr.substr(0, colon);
  const std::string portText = listenAddr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Checking the end pointer refuses trailing text such as "53x", which from_chars alone would
  // read as 53.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return bad("invalid port");
  }
  if (host.empty()) return asio::ip::udp::endpoint(asio::ip::address_v4::any(), port);
  boost::system::error_code perr;
  auto ip = asio::ip::make_address(host, perr);
  if (!perr) return asio::ip::udp::endpoint(ip, port);
  // Reached only by host names. The lookup is synchronous, so this context serves just to
  // construct the resolver and is never run.
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  auto results = resolver.resolve(host, portText, asio::ip::resolver_base::flags(), perr);
  if (perr || results.empty()) return bad(perr ? perr.message() : "no such host");
  return results.begin()->endpoint();
}

// Holds the service weakly, so the server does not keep it alive, and the logger by address, so
// the logger must outlive the server.
DNSServer::DNSServer(std::weak_ptr<FakeDNS> service, const logger::Logger& logger,
                     asio::any_io_executor executor)
    : fakeDNS_(std::move(service)), logger_(&logger), strand_(asio::make_strand(executor)) {}

DNSServer::~DNSServer() = default;

Result<void> DNSServer::Start(const std::string& listenAddr) {
  std::lock_guard lock(mu_);
  if (server_) return Error("DNS服务器已在运行");
  auto ep = ResolveListenAddress(listenAddr);
  if (!ep) return ep.error();
  auto socket = std::make_shared<asio::ip::udp::socket>(strand_);
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    return Error(fmt::format("listen udp {}: {}: {}", listenAddr, op, ec.message()), ec);
  };
  // Deliberately no SO_REUSEPORT or SO_REUSEADDR: a second socket on the
  // port fails to bind instead of stealing queries.
  if (socket->open(ep->protocol(), ec); ec) return fail("socket");
  if (socket->bind(*ep, ec); ec) return fail("bind");
  local_ = socket->local_endpoint(ec);
  // Set only after the bind succeeded, so a failed Start leaves the server stopped and can be
  // repeated.
  server_ = socket;
  // The coroutine gets a shared pointer to the server because it uses members across suspensions.
  // The server must therefore already be owned by a shared_ptr when Start is called.
  asio::co_spawn(strand_, serve(shared_from_this(), socket), asio::detached);
  logger_->Info("DNS服务器启动: {}", listenAddr);
  return Ok();
}

Result<void> DNSServer::Stop() {
  std::shared_ptr<asio::ip::udp::socket> socket;
  {
    std::lock_guard lock(mu_);
    // Moving the socket out under the lock leaves null behind: just one caller gets to close it,
    // and IsRunning turns false at once. The lock is released before the wait below.
    socket = std::move(server_);
    local_.reset();
  }
  if (!socket) return Ok();
  // Captures the socket itself, so it stays valid even if the close runs after a timed-out Stop
  // has returned.
  auto close = [socket] {
    boost::system::error_code ec;
    socket->close(ec);
    return ec;
  };
  boost::system::error_code ec;
  // Already on the strand, the close can run directly; elsewhere it has to be sent there, since
  // the coroutine may be using the socket.
  if (strand_.running_in_this_thread()) {
    ec = close();
  } else {
    auto done = asio::dispatch(strand_, asio::use_future(close));
    // The executor may no longer run; the socket then closes when the
    // serving task is destroyed with it.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return Error("停止DNS服务器失败: 超时");
    }
    ec = done.get();
  }
  if (ec) return Error::Wrap("停止DNS服务器失败: {}", Error::FromCode(ec));
  return Ok();
}

// Like Stop, but neither waits nor reports. The handler holds the socket and not the server, so
// the server may be gone by the time it runs.
void DNSServer::Close() {
  std::shared_ptr<asio::ip::udp::socket> socket;
  {
    std::lock_guard lock(mu_);
    socket = std::move(server_);
    local_.reset();
  }
  if (!socket) return;
  asio::dispatch(strand_, [socket] {
    boost::system::error_code ec;
    socket->close(ec);
  });
}

bool DNSServer::IsRunning() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::optional<asio::ip::udp::endpoint> DNSServer::LocalEndpoint() const {
  std::lock_guard lock(mu_);
  return local_;
}

asio::awaitable<void> DNSServer::serve(std::shared_ptr<DNSServer> self,
                                       std::shared_ptr<asio::ip::udp::socket> socket) {
  std::vector<std::uint8_t> buf(kDNSBufferSize);
  for (;;) {
    asio::ip::udp::endpoint sender;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), sender, use_nothrow);
    if (ec) {
      // A closed socket is the normal end.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
          socket->is_open()) {
        logger_->Error("DNS服务器错误: {}", ec.message());
      }
      co_return;
    }
    // Locked anew for each datagram and released at the end of the round, so a waiting receive
    // does not keep the service alive. Once the service is gone, the next datagram ends the loop.
    auto service = fakeDNS_.lock();
    if (!service) co_return;
    auto reply = handleDNSRequest(*service, std::span<const std::uint8_t>(buf.data(), n), *logger_);
    // Ignored datagrams get no reply and touch neither the response nor the error counter.
    if (!reply) continue;
    auto [wec, written] = co_await socket->async_send_to(asio::buffer(*reply), sender, use_nothrow);
    if (wec) {
      // A socket closed during the send is a normal stop; any other send failure is counted and
      // serving goes on.
      if (!socket->is_open()) co_return;
      logger_->Error("发送DNS响应失败: {}", wec.message());
      service->statistics().DNSErrors.fetch_add(1);
    } else {
      service->statistics().DNSResponses.fetch_add(1);
    }
  }
}

}  // namespace torva::fakedns
