/*
 * Relays the UDP datagrams of one SOCKS5 association over a framed tunnel connection and back.
 * Start has to succeed before Run, since both loops use the socket it stores. Outbound, a datagram
 * is parsed, its sender is recorded in clients_, and it is then answered locally, rewritten to a
 * name or forwarded almost byte for byte; inbound, a valid packet goes to the recorded senders.
 * The two wire formats differ only in the bytes before the address type, so they share one routine
 * for reading the rest and one for writing it.
 */
#include "socks5/udp.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ldns/ldns.h>

#include <charconv>

#include "socks5/address.hpp"
#include "socks5/handler.hpp"
#include "socks5/stream.hpp"
#include "transport/frame.hpp"

namespace torva::socks5 {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Address and port starting at b[off] with address type `atyp`; the texts
// name the part that is missing.
Result<void> parseAddressPort(std::span<const std::uint8_t> b, std::size_t off, std::uint8_t atyp,
                              UDPPacket& p) {
  // end becomes the offset just past the address, where the port starts. Callers guarantee that
  // b[off] exists, which the domain case relies on to read the length byte before its own size
  // check: parseSOCKS5UDPRequest wants 6 bytes for offset 4, parseUDPOverTCPPacket 4 bytes for
  // offset 3.
  std::size_t end;
  switch (atyp) {
    case kAtypIPv4:
      if (b.size() < off + 4) return Error("IPv4 地址数据不足");
      p.Address = FormatIPv4({b[off], b[off + 1], b[off + 2], b[off + 3]});
      end = off + 4;
      break;
    case kAtypDomain: {
      const std::size_t n = b[off];
      if (b.size() < off + 1 + n) return Error("域名数据不足");
      p.Address.assign(reinterpret_cast<const char*>(b.data() + off + 1), n);
      end = off + 1 + n;
      break;
    }
    case kAtypIPv6: {
      if (b.size() < off + 16) return Error("IPv6 地址数据不足");
      std::array<std::uint8_t, 16> a;
      std::copy_n(b.data() + off, 16, a.begin());
      p.Address = FormatIPv6(a);
      end = off + 16;
      break;
    }
    default:
      return Error::Format("不支持的地址类型: {}", atyp);
  }
  if (b.size() < end + 2) return Error("端口数据不足");
  p.AddressType = atyp;
  p.Port = static_cast<std::uint16_t>(b[end] << 8 | b[end + 1]);
  p.Data = b.subspan(end + 2);
  return Ok();
}

Result<void> writeAddressPort(Bytes& out, const UDPPacket& p) {
  switch (p.AddressType) {
    case kAtypIPv4: {
      auto ip = ParseIP(p.Address);
      auto v4 = ip ? To4(*ip) : std::nullopt;
      if (!v4) return Error::Format("无效的 IPv4 地址: {}", p.Address);
      const auto b = v4->to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case kAtypDomain:
      // The length has to fit one byte: 255 is the longest name, and 256 would be cast to 0 and
      // corrupt the packet.
      if (p.Address.size() >= 256) return Error::Format("域名过长: {}", p.Address);
      out.push_back(static_cast<std::uint8_t>(p.Address.size()));
      out.insert(out.end(), p.Address.begin(), p.Address.end());
      break;
    case kAtypIPv6: {
      auto ip = ParseIP(p.Address);
      if (!ip) return Error::Format("无效的 IPv6 地址: {}", p.Address);
      const auto b = ip->is_v4()
                         ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip->to_v4()).to_bytes()
                         : ip->to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    default:
      return Error::Format("不支持的地址类型: {}", p.AddressType);
  }
  out.push_back(static_cast<std::uint8_t>(p.Port >> 8));
  out.push_back(static_cast<std::uint8_t>(p.Port));
  out.insert(out.end(), p.Data.begin(), p.Data.end());
  return Ok();
}

Result<asio::ip::udp::endpoint> parseUDPAddress(const std::string& text) {
  // Splitting at the last colon leaves those of an IPv6 address in the host: [::1]:53 gives port
  // 53 and host [::1], whose brackets are then stripped.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return Error::Format("address {}: missing port in address", text);
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit without an error, so 53x is caught only by comparing
  // end with the end of the text. An empty port fails through ec, 65536 through the range check.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error::Format("address {}: invalid port", text);
  }
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    auto parsed = ParseIP(host);
    if (!parsed) return Error::Format("address {}: invalid IP address", text);
    ip = *parsed;
  }
  return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(port));
}

void put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A reply to `query` holding fake addresses for its A and AAAA questions,
// every name written out in full.
Result<Bytes> answerWithFakeAddresses(std::span<const std::uint8_t> query,
                                      FakeDNSProvider& provider) {
  ldns_pkt* raw = nullptr;
  const ldns_status st = ldns_wire2pkt(&raw, query.data(), query.size());
  if (st != LDNS_STATUS_OK) {
    return Error::Wrap("解析 DNS 查询失败: {}", Error(ldns_get_errorstr_by_id(st)));
  }
  std::unique_ptr<ldns_pkt, void (*)(ldns_pkt*)> pkt(raw, ldns_pkt_free);

  const unsigned opcode = ldns_pkt_get_opcode(pkt.get()) & 0xf;
  // 0x8000 marks a response, and the opcode returns to its place at bit 11. A plain query with
  // recursion desired gets 0x8000 + 0x0400 + 0x0080 + 0x0100 = 0x8580; RD and CD are echoed only
  // for opcode 0.
  unsigned flags = 0x8000 | opcode << 11 | 0x0400 /*AA*/ | 0x0080 /*RA*/;
  if (opcode == 0) {
    if (ldns_pkt_rd(pkt.get())) flags |= 0x0100;
    if (ldns_pkt_cd(pkt.get())) flags |= 0x0010;
  }
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  const std::size_t qn = questions ? ldns_rr_list_rr_count(questions) : 0;

  Bytes answers;
  unsigned ancount = 0;
  for (std::size_t i = 0; i < qn; ++i) {
    const ldns_rr* q = ldns_rr_list_rr(questions, i);
    const ldns_rdf* owner = ldns_rr_owner(q);
    char* text = ldns_rdf2str(owner);
    if (!text) continue;
    std::string name(text);
    free(text);
    if (!name.empty() && name.back() == '.') name.pop_back();

    Bytes rdata;
    std::uint16_t type = 0;
    if (ldns_rr_get_type(q) == LDNS_RR_TYPE_A) {
      if (auto ip = provider.Allocate(name)) {
        const auto b = ip->to_bytes();
        rdata.assign(b.begin(), b.end());
        type = 1;
      }
    } else if (ldns_rr_get_type(q) == LDNS_RR_TYPE_AAAA && provider.SupportsIPv6()) {
      if (auto ip = provider.AllocateV6(name)) {
        const auto b = ip->to_bytes();
        rdata.assign(b.begin(), b.end());
        type = 28;
      }
    }
    // Other types, an AAAA question without IPv6 support and a failed allocation end here without
    // a record; the reply still goes out, with a smaller answer count.
    if (rdata.empty()) continue;
    // ldns holds the owner in wire form, length-prefixed labels with the closing zero byte, so it
    // is copied as it is and no compression offsets have to be worked out.
    answers.insert(answers.end(), ldns_rdf_data(owner), ldns_rdf_data(owner) + ldns_rdf_size(owner));
    put16(answers, type);
    put16(answers, 1);  // IN
    put16(answers, 0);  // TTL 3600, high half
    put16(answers, 3600);
    put16(answers, static_cast<unsigned>(rdata.size()));
    answers.insert(answers.end(), rdata.begin(), rdata.end());
    ++ancount;
  }

  Bytes out;
  out.reserve(12 + 260 + answers.size());
  put16(out, ldns_pkt_id(pkt.get()));
  put16(out, flags);
  put16(out, qn > 0 ? 1 : 0);
  put16(out, ancount);
  put16(out, 0);
  put16(out, 0);
  if (qn > 0) {
    const ldns_rr* q = ldns_rr_list_rr(questions, 0);
    const ldns_rdf* owner = ldns_rr_owner(q);
    out.insert(out.end(), ldns_rdf_data(owner), ldns_rdf_data(owner) + ldns_rdf_size(owner));
    put16(out, ldns_rr_get_type(q));
    put16(out, ldns_rr_get_class(q));
  }
  out.insert(out.end(), answers.begin(), answers.end());
  return out;
}

}  // namespace

Result<UDPPacket> parseSOCKS5UDPRequest(std::span<const std::uint8_t> b) {
  if (b.size() < 6) return Error("数据包太短");
  if (b[0] != 0 || b[1] != 0) return Error("保留字段不为 0");
  if (b[2] != 0) return Error("不支持分片");
  UDPPacket p;
  p.Type = 1;
  p.Fragment = 0;
  if (auto r = parseAddressPort(b, 4, b[3], p); !r) return r.error();
  // This needs the extracted name, so it comes after the address and port: a name with a NUL byte
  // and no port is reported as a missing port. An empty name passes.
  if (p.AddressType == kAtypDomain && HasControlChars(p.Address)) return Error("域名含有控制字符");
  return p;
}

Result<UDPPacket> parseUDPOverTCPPacket(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return Error("包数据太短");
  if (b[0] != 1) return Error::Format("不支持的包类型: {}", b[0]);
  UDPPacket p;
  p.Type = b[0];
  // Unlike FRAG in a datagram from the application, a nonzero value is kept here, and it reaches
  // the application as the third byte of the datagram.
  p.Fragment = b[1];
  if (auto r = parseAddressPort(b, 3, b[2], p); !r) return r.error();
  return p;
}

Result<std::vector<std::uint8_t>> encodeUDPOverTCPPacket(const UDPPacket& p) {
  Bytes out;
  out.reserve(3 + 1 + p.Address.size() + 2 + p.Data.size());
  out.push_back(p.Type);
  out.push_back(p.Fragment);
  out.push_back(p.AddressType);
  if (auto r = writeAddressPort(out, p); !r) return r.error();
  return out;
}

Result<std::vector<std::uint8_t>> encodeSOCKS5UDPResponse(const UDPPacket& p) {
  Bytes out;
  out.reserve(4 + 1 + p.Address.size() + 2 + p.Data.size());
  out.push_back(0);
  out.push_back(0);
  out.push_back(p.Fragment);
  out.push_back(p.AddressType);
  if (auto r = writeAddressPort(out, p); !r) return r.error();
  return out;
}

UDPRelay::UDPRelay(transport::Connection& tunnel) : tcpConn_(tunnel) {}

void UDPRelay::SetClientAddress(const asio::ip::address& ip) { client_ip_ = Unmap(ip); }

Result<asio::ip::udp::endpoint> UDPRelay::Start(const asio::any_io_executor& ex,
                                                const std::string& local) {
  auto ep = parseUDPAddress(local);
  if (!ep) return Error::Wrap("解析 UDP 地址失败: {}", ep.error());
  // The socket stays local until every step has succeeded, so a failed Start closes it on return
  // and leaves udpConn_ as it was.
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep->protocol(), ec);
  if (!ec) s.bind(*ep, ec);
  asio::ip::udp::endpoint bound;
  if (!ec) bound = s.local_endpoint(ec);
  if (ec) return Error::Wrap("监听 UDP 失败: {}", Error::FromCode(ec));
  udpConn_.emplace(std::move(s));
  return bound;
}

asio::awaitable<void> UDPRelay::Run() {
  using namespace asio::experimental::awaitable_operators;
  // This waits for both loops. Whichever ends first calls Close, which makes the other's pending
  // operation fail, so neither is left waiting.
  co_await (handleUDPPackets() && handleTCPPackets());
}

void UDPRelay::Close() {
  // The flag is set before anything is closed, so the second loop to finish returns at once. It
  // has no lock, so calls belong on the executor the relay runs on.
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  if (udpConn_) udpConn_->close(ec);
  (void)tcpConn_.Close();
}

asio::awaitable<void> UDPRelay::handleUDPPackets() {
  // One buffer serves the whole loop. datagram and pkt->Data view it, so each send is awaited
  // before the next receive may overwrite it.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxUDPFrame);
  for (;;) {
    asio::ip::udp::endpoint sender;
    auto [ec, n] = co_await udpConn_->async_receive_from(asio::buffer(buf.get(), kMaxUDPFrame),
                                                         sender, use_tuple);
    if (ec) break;
    // Only the association's own client may use the relay.
    if (client_ip_ && Unmap(sender.address()) != *client_ip_) continue;
    const std::span<const std::uint8_t> datagram(buf.get(), n);
    auto pkt = parseSOCKS5UDPRequest(datagram);
    if (!pkt) continue;
    {
      // Recorded only after the parse, so a malformed datagram does not add a recipient. The
      // host:port key gives repeated datagrams from one socket a single entry, and two sockets on
      // one host two entries.
      std::lock_guard lock(mu_);
      clients_[JoinHostPort(FormatIP(sender.address()), sender.port())] = sender;
    }
    // With a provider, a port 53 query stays here whether or not an answer could be built; one
    // that ldns cannot parse gets no reply. The server address it was sent to plays no part in the
    // choice.
    if (pkt->Port == 53 && fakeDNS_) {
      (void)handleLocalDNS(*pkt, sender);
      continue;
    }
    if (fakeDNS_ && (pkt->AddressType == kAtypIPv4 || pkt->AddressType == kAtypIPv6)) {
      auto ip = ParseIP(pkt->Address);
      if (ip && fakeDNS_->IsFakeIP(*ip)) {
        // A fake destination travels as its name, like a CONNECT request;
        // one that stands for no name has nowhere to go.
        auto domain = fakeDNS_->GetDomain(*ip);
        if (!domain) continue;
        UDPPacket named = *pkt;
        named.AddressType = kAtypDomain;
        named.Address = std::move(*domain);
        if (auto encoded = encodeUDPOverTCPPacket(named)) (void)co_await sendToServer(*encoded);
        continue;
      }
    }
    // A packet is the datagram without its first RSV byte and with the type
    // in place of the second; encoding it anew would give the same bytes.
    buf[1] = 1;
    (void)co_await sendToServer(datagram.subspan(1));
  }
  Close();
}

asio::awaitable<void> UDPRelay::handleTCPPackets() {
  std::vector<std::uint8_t> payload;
  payload.reserve(kMaxUDPFrame);
  for (;;) {
    // A read error or a frame over the limit ends the task.
    if (!co_await transport::ReceiveDataWithLength(tcpConn_, payload, kMaxUDPFrame)) break;
    // Parsed only to check it, as sendToClient passes on the raw bytes. A bad packet costs just
    // itself, because its frame has already been consumed.
    if (!parseUDPOverTCPPacket(payload)) continue;
    sendToClient(payload);
  }
  // Without its tunnel the association is dead: end it.
  Close();
}

asio::awaitable<Result<void>> UDPRelay::sendToServer(std::span<const std::uint8_t> packet) {
  co_return co_await transport::SendDataWithLength(tcpConn_, asio::buffer(packet.data(), packet.size()));
}

void UDPRelay::sendToClient(std::span<const std::uint8_t> packet) {
  std::vector<asio::ip::udp::endpoint> to;
  {
    std::lock_guard lock(mu_);
    to.reserve(clients_.size());
    for (const auto& [k, ep] : clients_) to.push_back(ep);
  }
  // The datagram is the packet with 00 00 in place of its type byte; it is
  // sent gathered, without a copy.
  static constexpr std::uint8_t kRsv[2] = {0, 0};
  // Skipping packet[0] needs a non-empty packet, which the parse in handleTCPPackets guarantees.
  const std::array<asio::const_buffer, 2> datagram = {
      asio::buffer(kRsv), asio::buffer(packet.data() + 1, packet.size() - 1)};
  for (const auto& ep : to) {
    boost::system::error_code ec;
    // A failed send, for instance of a datagram too long for UDP, is ignored, so the remaining
    // recipients and the relay carry on.
    udpConn_->send_to(datagram, ep, 0, ec);
  }
}

Result<void> UDPRelay::handleLocalDNS(const UDPPacket& query,
                                      const asio::ip::udp::endpoint& sender) {
  auto reply = answerWithFakeAddresses(query.Data, *fakeDNS_);
  if (!reply) return reply.error();
  // Keeping the query's address and port names the server the application asked as the source of
  // the reply. Data views *reply, which lives until the encoding is done.
  UDPPacket p = query;
  p.Fragment = 0;
  p.Data = *reply;
  auto datagram = encodeSOCKS5UDPResponse(p);
  if (!datagram) return Error::Wrap("编码响应失败: {}", datagram.error());
  boost::system::error_code ec;
  udpConn_->send_to(asio::buffer(*datagram), sender, 0, ec);
  if (ec) return Error::FromCode(ec);
  return Ok();
}

}  // namespace torva::socks5
