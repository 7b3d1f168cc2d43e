/*
 * Turns a host, with or without a port, into the list of addresses to dial, asking a
 * DNS-over-HTTPS service for them. An address is split into host and port, the host is looked up
 * in the cache or else queried for A and then AAAA records, and the port is joined on at the end.
 * The cache therefore holds bare addresses keyed by host, and lookups for different ports share an
 * entry. The cache map is the state that concurrent lookups share; its mutex is held just inside
 * the two cache methods, not across a co_await.
 */
#include "doh/resolver.hpp"

#include <cstdlib>
#include <mutex>

#include "doh/dns_response.hpp"

namespace torva::doh {

namespace {

// Query-value escaping: unreserved characters stay, space becomes '+',
// everything else is %XX.
std::string QueryEscape(std::string_view s) {
  // Bytes are read as unsigned so that non-ASCII ones index the hex table correctly: 0xC3 gives
  // 0xC3 >> 4 = 12 and 0xC3 & 15 = 3, hence "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace

Options DefaultOptionsFromEnv() {
  Options o;
  // The string_view is copied into a std::string because getenv needs a terminated string.
  if (const char* v = std::getenv(std::string(kEndpointEnv).c_str()); v && *v) o.endpoint = v;
  return o;
}

// The URL is parsed first, so a bad endpoint fails before a client is built. The client settings
// are copied out of the options before these are moved into the constructor.
Result<std::unique_ptr<Resolver>> NewResolver(Options options) {
  auto url = ParseHttpsUrl(options.endpoint);
  if (!url) return Error::Wrap("invalid DoH endpoint: {}", url.error());
  HttpsClientOptions co;
  co.timeout = options.query_timeout;
  co.max_idle = options.max_idle_conns;
  co.idle_timeout = options.idle_conn_timeout;
  co.max_body = options.max_body;
  co.ca_file = options.ca_file;
  auto client = HttpsClient::New(std::move(co));
  if (!client) return client.error();
  return std::unique_ptr<Resolver>(
      new Resolver(std::move(options), std::move(*client), std::move(*url)));
}

Resolver::Resolver(Options options, std::unique_ptr<HttpsClient> client, HttpsUrl endpoint)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      ttl_(options.cache_ttl),
      now_(std::move(options.now)) {}

asio::awaitable<Result<std::vector<std::string>>> Resolver::ResolveAddrAll(std::string address) {
  HostPort hp = ParseHostPort(address);
  if (hp.is_ip) {
    // Without a port the text goes back exactly as given, so "[2001:db8::1]" keeps its brackets.
    if (hp.port.empty()) co_return std::vector<std::string>{address};
    co_return std::vector<std::string>{JoinHostPort(hp.host, hp.port)};
  }
  auto ips = co_await ResolveHost(hp.host);
  if (!ips) co_return ips.error();
  auto sorted = sortIPs(*ips);
  if (hp.port.empty()) co_return sorted;
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (const auto& ip : sorted) out.push_back(JoinHostPort(ip, hp.port));
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::ResolveHost(std::string host) {
  if (IsIP(host)) co_return std::vector<std::string>{host};
  if (auto cached = getFromCache(host)) co_return std::move(*cached);

  // The two families are asked one after the other. A failed AAAA query is dropped when A
  // succeeded, and the IPv4-only list is then cached for the full lifetime; when both fail,
  // nothing is cached and the next call asks again.
  auto v4 = co_await resolve(host, "A");
  if (v4) {
    std::vector<std::string> ips = std::move(*v4);
    // Without IPv6 answers the IPv4 ones are all that is needed.
    if (auto v6 = co_await resolve(host, "AAAA")) ips.insert(ips.end(), v6->begin(), v6->end());
    putToCache(host, ips);
    co_return ips;
  }
  auto v6 = co_await resolve(host, "AAAA");
  if (!v6) {
    co_return Error::Format("failed to resolve {}: IPv4 error: {}, IPv6 error: {}", host,
                            v4.error(), v6.error());
  }
  putToCache(host, *v6);
  co_return std::move(*v6);
}

std::optional<std::vector<std::string>> Resolver::getFromCache(const std::string& host) const {
  auto now = Now();
  std::shared_lock lock(cacheMu_);
  auto it = cache_.find(host);
  // An entry whose age equals the lifetime is still fresh: with 5000 ms, age 5000 hits and 5001
  // misses.
  if (it == cache_.end() || now - it->second.timestamp > ttl_) return std::nullopt;
  // Returns a copy, made while the shared lock still keeps writers out.
  return it->second.ips;
}

void Resolver::putToCache(const std::string& host, const std::vector<std::string>& ips) {
  // The entry, with its copy of the list, is built before the exclusive lock is taken, which keeps
  // readers waiting for less time.
  CacheEntry e{ips, Now()};
  std::unique_lock lock(cacheMu_);
  cache_[host] = std::move(e);
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::resolve(std::string name,
                                                                    std::string type) {
  std::int64_t want;
  bool (*family)(std::string_view);
  if (type == "A") {
    // 1 and 28 are the DNS record type numbers of A and AAAA.
    want = 1;
    family = IsIPv4;
  } else if (type == "AAAA") {
    want = 28;
    family = IsIPv6;
  } else {
    co_return Error::Format("unsupported DNS record type: {}", type);
  }

  std::string target = endpoint_.target;
  // An endpoint may carry its own query: "/dns-query?ct=json" is continued with '&', a plain path
  // with '?'.
  target += endpoint_.target.find('?') == std::string::npos ? '?' : '&';
  target += "name=" + QueryEscape(name) + "&type=" + QueryEscape(type);
  Headers headers;
  headers.emplace_back(std::string("Accept"), std::string("application/dns-json"));
  auto res = co_await client_->Get(endpoint_, std::move(target), std::move(headers));
  if (!res) co_return res.error();
  if (res->status != 200) co_return Error::Format("DoH query failed with status: {}", res->status);

  auto msg = DecodeDNSResponse(res->body);
  if (!msg) co_return msg.error();
  // HTTP 200 just means that the service answered; a failed lookup, such as status 3 for an
  // unknown name, is reported inside the JSON.
  if (msg->Status != 0) co_return Error::Format("DNS query failed with status: {}", msg->Status);

  // Only address literals of the asked family are dialled; anything else of
  // that type is not an address we could use.
  std::vector<std::string> ips;
  for (auto& a : msg->Answer) {
    if (a.type == want && family(a.data)) ips.push_back(std::move(a.data));
  }
  // A successful result thus holds at least one address, and ResolveHost can treat an empty A
  // answer like a failed one.
  if (ips.empty()) co_return Error::Format("no {} records found for {}", type, name);
  co_return ips;
}

}  // namespace torva::doh
