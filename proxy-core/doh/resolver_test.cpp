/*
 * Tests the resolver end to end against a local HTTPS server with canned DNS answers. The fixture
 * issues certificates from a test CA, starts the server, builds a resolver that trusts that CA and
 * runs its coroutines on one io_context. Tests set replies first, then create the resolver and
 * query it, and afterwards compare the result with the log of requests and the server's connection
 * counts. The cache reads a clock that the tests move by hand, while query and idle time limits
 * run in real time.
 */
#include "doh/resolver.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "testing/https_server.hpp"
#include "testing/process.hpp"
#include "testing/tls_certs.hpp"

namespace torva::doh {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpsPeer;
using testing::HttpsServer;
using testing::MakeResponse;
using testing::TlsTestCA;
namespace http = boost::beast::http;
using Ips = std::vector<std::string>;
using Answers = std::vector<std::pair<int, std::string>>;  // record type, data

// A resolver's JSON answer.
HttpResponse DnsJson(int status, const Answers& answers = {}) {
  nlohmann::json j = {{"Status", status}, {"TC", false}, {"RD", true},
                      {"RA", true},       {"AD", false}, {"CD", false}};
  for (const auto& [type, data] : answers) {
    // The first push_back turns the missing member into an array. With no answers the reply has no
    // "Answer" member at all, which is how DnsJson(0) stands for success without records.
    j["Answer"].push_back({{"name", "x."}, {"type", type}, {"TTL", 300}, {"data", data}});
  }
  return MakeResponse(http::status::ok, j.dump(), "application/dns-json");
}

HttpResponse Addresses(const Answers& answers) { return DnsJson(0, answers); }

// Undoes the resolver's query escaping, so that a test can compare the decoded name with the one
// it asked for. "%26" becomes 0x26, '&'; a '%' without two characters after it is copied as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What one request looked like to the server, including the name sent by SNI and the connection it
// came in on.
struct Seen {
  std::string target, name, type, accept, host, server_name;
  bool accept_encoding = false;
  std::uint64_t connection = 0;
};

// The stand-in resolver service: canned answers by name and type; anything
// unknown gets a name error.
class FakeDoH {
 public:
  // A later call for the same name and type replaces the reply, which the cache test uses to
  // change an answer between two lookups.
  void Set(const std::string& name, const std::string& type, HttpResponse res) {
    std::lock_guard lock(mu_);
    replies_[{name, type}] = std::move(res);
  }

  HttpResponse Handle(const HttpRequest& req, const HttpsPeer& peer) {
    Seen s;
    s.target = std::string(req.target());
    s.accept = std::string(req[http::field::accept]);
    s.host = std::string(req[http::field::host]);
    s.accept_encoding = req.find(http::field::accept_encoding) != req.end();
    s.server_name = peer.server_name;
    s.connection = peer.connection;
    auto q = s.target.find('?');
    std::string_view query = q == std::string::npos ? "" : std::string_view(s.target).substr(q + 1);
    // Walks the '&'-separated parts of the query and unescapes the values only after splitting, so
    // an escaped '&' inside a name does not cut it in two.
    while (!query.empty()) {
      auto amp = query.find('&');
      auto part = query.substr(0, amp);
      auto eq = part.find('=');
      if (eq != std::string_view::npos) {
        if (part.substr(0, eq) == "name") s.name = Unescape(part.substr(eq + 1));
        if (part.substr(0, eq) == "type") s.type = Unescape(part.substr(eq + 1));
      }
      query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    }
    std::lock_guard lock(mu_);
    // Logged before the reply is looked up, so requests for unknown names count as well.
    seen_.push_back(s);
    auto it = replies_.find({s.name, s.type});
    // An unknown pair gets HTTP 200 with DNS status 3, the name error, rather than an HTTP
    // failure.
    return it == replies_.end() ? DnsJson(3) : it->second;
  }

  // Returns a copy, so that the caller can go through it without holding the lock while the server
  // may still be adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() { return seen().size(); }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, HttpResponse> replies_;
  std::vector<Seen> seen_;
};

// co_spawn passes its handler a value even when the task threw, and so needs a result type it can
// default-construct. Wrapping the result in an optional meets that for types without a default
// constructor.
template <class T>
asio::awaitable<std::optional<T>> Optional(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Keeps the CA and its certificate file for the whole suite and gives each test its own server,
// resolver and request log. The parameterized suites below derive from it and run the suite set-up
// again for themselves.
class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TlsTestCA();
    dir_ = new std::string(testing::MakeTempDir());
    ca_file_ = new std::string(ca_->WriteCertFile(*dir_));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete ca_file_;
    delete dir_;
  }

  // The default certificate covers both the address and the name. Tests that need another
  // certificate or handler call StartServer again, which replaces this server.
  void SetUp() override { StartServer(ca_->Issue({"127.0.0.1", "localhost"})); }

  void StartServer(testing::TlsIdentity id, HttpsServer::Handler handler = nullptr) {
    // The resolver goes first, as its idle connections lead to the server that is about to be
    // replaced. Afterwards a test has to call Make again, because the new server has its own URL.
    resolver_.reset();
    server_.reset();
    if (!handler) {
      handler = HttpsServer::Sync(
          [this](const HttpRequest& req, const HttpsPeer& peer) { return dns_.Handle(req, peer); });
    }
    server_ =
        std::make_unique<HttpsServer>(HttpsServer::Options{std::move(id)}, std::move(handler));
  }

  // Takes the endpoint from the running server, so it must be called after the last StartServer.
  Options BaseOptions() {
    Options o;
    o.endpoint = server_->Url("/dns-query");
    o.ca_file = *ca_file_;
    o.now = [this] {
      // Time stands still until a test sets clock_ms_, which makes the cache lifetime exact to the
      // millisecond. The one-hour offset merely keeps the start away from the clock's zero point.
      return Clock::time_point{} + 1h + std::chrono::milliseconds(clock_ms_.load());
    };
    return o;
  }

  Resolver& Make(Options o) {
    // The old resolver is destroyed before its successor is built, so a test that calls Make in a
    // loop starts each round without idle connections.
    resolver_.reset();
    auto r = NewResolver(std::move(o));
    // Throws because ASSERT macros work only in functions returning void; GoogleTest reports the
    // exception as a failure of the test.
    if (!r) throw std::runtime_error(r.error().message());
    resolver_ = std::move(*r);
    return *resolver_;
  }
  Resolver& Make() { return Make(BaseOptions()); }

  // Runs the tasks to their ends on `threads` threads, at most 10 s.
  template <class T>
  std::vector<T> RunAll(std::vector<asio::awaitable<T>> tasks, int threads = 1) {
    std::vector<std::optional<T>> out(tasks.size());
    std::mutex mu;
    std::size_t done = 0;
    // An io_context that was stopped or ran out of work does not run again without restart, and a
    // test may call this several times.
    ioc_.restart();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      asio::co_spawn(ioc_, Optional(std::move(tasks[i])),
                     [&, i](std::exception_ptr e, std::optional<T> v) {
                       // With several threads the handlers can run at the same time, and both the
                       // results and the counter are shared.
                       std::lock_guard lock(mu);
                       if (!e && v) out[i] = std::move(*v);
                       // The last task stops the context explicitly. Waiting for it to run out of
                       // work would also wait for the timers of idle connections.
                       if (++done == out.size()) ioc_.stop();
                     });
    }
    std::vector<std::thread> pool;
    // The calling thread runs the context too, so 4 threads means 3 started here.
    for (int t = 1; t < threads; ++t) pool.emplace_back([this] { ioc_.run_for(10s); });
    ioc_.run_for(10s);
    for (auto& t : pool) t.join();
    std::vector<T> results;
    for (auto& o : out) {
      // Reached when a task threw as well as when it was still running at the limit, since both
      // leave its slot empty.
      if (!o) throw std::runtime_error("task did not finish");
      results.push_back(std::move(*o));
    }
    return results;
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    // An awaitable can only be moved, and a braced initializer list would have to copy it, hence
    // the push_back.
    std::vector<asio::awaitable<T>> v;
    v.push_back(std::move(task));
    return std::move(RunAll(std::move(v)).front());
  }

  Result<Ips> AddrAll(const std::string& a) { return Run(resolver_->ResolveAddrAll(a)); }
  Result<Ips> Host(const std::string& h) { return Run(resolver_->ResolveHost(h)); }
  Result<Ips> Query(const std::string& n, const std::string& t) {
    return Run(resolver_->resolve(n, t));
  }

  static TlsTestCA* ca_;
  static std::string* dir_;
  static std::string* ca_file_;

  // Declared ahead of the server and the resolver, so destroyed after them: the server's handler
  // calls into dns_, and the resolver's clock reads clock_ms_.
  FakeDoH dns_;
  std::atomic<std::int64_t> clock_ms_{0};
  // The resolver goes before the io_context its connections live on.
  asio::io_context ioc_;
  // Members are destroyed in reverse order, so the resolver closes its connections while the
  // server still exists.
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<Resolver> resolver_;
};

TlsTestCA* ResolverTest::ca_ = nullptr;
std::string* ResolverTest::dir_ = nullptr;
std::string* ResolverTest::ca_file_ = nullptr;

// Reduces a result to one string, so that a failed comparison prints the error text.
std::string Message(const Result<Ips>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST_F(ResolverTest, IPLiteralsNeedNoQuery) {
  Make();
  // Covers both families with and without a port, and an IPv4-mapped address, which must keep its
  // spelling. Without a port the brackets stay just as they were given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.5:443", "203.0.113.5:443"}, {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"203.0.113.5", "203.0.113.5"},         {"[2001:db8::1]", "[2001:db8::1]"},
      {"2001:db8::1", "2001:db8::1"},         {"::ffff:203.0.113.5", "::ffff:203.0.113.5"}};
  for (const auto& [in, out] : cases) {
    auto r = AddrAll(in);
    ASSERT_TRUE(r.ok()) << in << ": " << Message(r);
    EXPECT_EQ(*r, Ips{out}) << in;
  }
  auto h = Host("2001:db8::1");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, Ips{"2001:db8::1"});
  EXPECT_EQ(dns_.count(), 0u);
  // No connection either: an address literal must not even reach the TLS handshake.
  EXPECT_EQ(server_->Accepted(), 0u);
}

TEST_F(ResolverTest, AThenAAAAWithPorts) {
  dns_.Set("srv.example", "A", Addresses({{1, "203.0.113.5"}, {1, "203.0.113.6"}}));
  dns_.Set("srv.example", "AAAA", Addresses({{28, "2001:db8::5"}}));
  Make();
  auto r = AddrAll("srv.example:443");
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(*r, (Ips{"203.0.113.5:443", "203.0.113.6:443", "[2001:db8::5]:443"}));
  auto seen = dns_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The log order shows that A is asked first, not merely that IPv4 comes first in the result.
  EXPECT_EQ(seen[0].type, "A");
  EXPECT_EQ(seen[1].type, "AAAA");
}

TEST_F(ResolverTest, AddressWithoutPortGivesBareAddresses) {
  dns_.Set("srv.example", "A", Addresses({{1, "203.0.113.5"}}));
  dns_.Set("srv.example", "AAAA", Addresses({{28, "2001:db8::5"}}));
  Make();
  auto r = AddrAll("srv.example");
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(*r, (Ips{"203.0.113.5", "2001:db8::5"}));
}

TEST_F(ResolverTest, CacheKeepsAnswersFiveSeconds) {
  dns_.Set("srv.example", "A", Addresses({{1, "203.0.113.5"}}));
  dns_.Set("srv.example", "AAAA", Addresses({{28, "2001:db8::5"}}));
  Make();
  const Ips want = {"203.0.113.5:443", "[2001:db8::5]:443"};
  ASSERT_EQ(Message(AddrAll("srv.example:443")), "ok");
  EXPECT_EQ(dns_.count(), 2u);

  // The entry was stored at clock 0, so its age is now 5000 ms, and 5000 > 5000 is false.
  clock_ms_ = 5000;  // still fresh at exactly 5 s; another port shares the entry
  auto again = AddrAll("srv.example:443");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, want);
  auto other_port = AddrAll("srv.example:80");
  ASSERT_TRUE(other_port.ok());
  EXPECT_EQ(*other_port, (Ips{"203.0.113.5:80", "[2001:db8::5]:80"}));
  EXPECT_EQ(dns_.count(), 2u);

  // The changed reply can show up only if the resolver really asks again. At 5001 ms the entry has
  // expired, and both families are queried anew: 2 + 2 = 4 requests.
  dns_.Set("srv.example", "A", Addresses({{1, "203.0.113.9"}}));
  clock_ms_ = 5001;
  auto later = AddrAll("srv.example:443");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, (Ips{"203.0.113.9:443", "[2001:db8::5]:443"}));
  EXPECT_EQ(dns_.count(), 4u);
}

// One pairing of A and AAAA replies with the outcome ResolveHost must give. Replies are functions,
// so each is built when the test runs and not when the cases are registered.
struct HalfCase {
  std::string name;
  std::function<HttpResponse()> a, aaaa;
  std::string want;  // "ok: ip ip" or the error
  bool cached;
};

class ResolveHostTest : public ResolverTest, public ::testing::WithParamInterface<HalfCase> {};

TEST_P(ResolveHostTest, CombinesFamilies) {
  const auto& c = GetParam();
  dns_.Set("h.example", "A", c.a());
  dns_.Set("h.example", "AAAA", c.aaaa());
  Make();
  auto r = Host("h.example");
  std::string got = r.ok() ? "ok:" : r.error().message();
  if (r.ok()) {
    for (const auto& ip : *r) got += " " + ip;
  }
  EXPECT_EQ(got, c.want);
  // The second lookup tells whether the first was cached. A miss costs two requests, one per
  // family, so the total stays at 2 after a cached success and reaches 4 after a failure.
  auto again = Host("h.example");
  EXPECT_EQ(Message(again), r.ok() ? "ok" : c.want);
  EXPECT_EQ(dns_.count(), c.cached ? 2u : 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ResolveHostTest,
    ::testing::Values(
        HalfCase{"AFailsAAAAOk",
                 [] { return MakeResponse(http::status::internal_server_error, "down"); },
                 [] {
                   // A failed A query must not hide usable IPv6 addresses.
                   return Addresses({{28, "2001:db8::5"}, {28, "2001:db8::6"}});
                 },
                 "ok: 2001:db8::5 2001:db8::6", true},
        HalfCase{"AOkAAAAFails",
                 [] {
                   return Addresses({{1, "203.0.113.5"}});
                 },
                 [] { return MakeResponse(http::status::bad_gateway, "down"); }, "ok: 203.0.113.5",
                 true},
        HalfCase{"AOkNoAAAA",
                 [] {
                   // The higher address comes first on purpose: ResolveHost has to keep the order
                   // in which the records were received.
                   return Addresses({{1, "203.0.113.6"}, {1, "203.0.113.5"}});
                 },
                 [] { return DnsJson(0); }, "ok: 203.0.113.6 203.0.113.5", true},
        HalfCase{"BothNameError", [] { return DnsJson(3); }, [] { return DnsJson(3); },
                 "failed to resolve h.example: IPv4 error: DNS query failed with status: 3, "
                 "IPv6 error: DNS query failed with status: 3",
                 false},
        HalfCase{"BothFailDifferently",
                 [] { return MakeResponse(http::status::internal_server_error, "down"); },
                 [] {
                   // Type 5 is a CNAME. The query itself succeeds but yields no address, so this
                   // half fails with another message than the HTTP error of the other half.
                   return Addresses({{5, "alias.example."}});
                 },
                 "failed to resolve h.example: IPv4 error: DoH query failed with status: 500, "
                 "IPv6 error: no AAAA records found for h.example",
                 false}),
    [](const auto& info) { return info.param.name; });

// One reply to a single query and the outcome expected from it. The reply function is given a URL
// on the test server, which the redirect case uses as its target.
struct QueryCase {
  std::string name;
  std::string type;
  std::function<HttpResponse(const std::string& url)> reply;
  // "ok: <ips>" or the error; "x..." matches a start, "...x" an end.
  std::string want;
};

class QueryTest : public ResolverTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, Answers) {
  const auto& c = GetParam();
  // The server logs requests for any path, so a redirect followed to "/elsewhere" would raise the
  // count checked at the end.
  dns_.Set("q.example", c.type, c.reply(server_->Url("/elsewhere")));
  Make();
  // Calls resolve directly, which leaves out the cache and the second family; one request is
  // exactly what should arrive.
  auto r = Query("q.example", c.type);
  std::string got = r.ok() ? "ok:" : r.error().message();
  if (r.ok()) {
    for (const auto& ip : *r) got += " " + ip;
  }
  // The dots mark the part that is left open: "...: response body larger" is compared with the end
  // of the message, "invalid DoH response: ..." with its start.
  if (c.want.starts_with("...")) {
    EXPECT_TRUE(got.ends_with(c.want.substr(3))) << got;
  } else if (c.want.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
  } else {
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(dns_.count(), 1u);  // never a second request, redirects included
}

HttpResponse Oversized(bool chunked) {
  auto res = Addresses({{1, "203.0.113.5"}});
  // 70 * 1024 = 71680 spaces exceed the limit of 65536 bytes. Spaces after the JSON leave it
  // valid, so the size is the one reason to refuse the body.
  res.body() += std::string(70 * 1024, ' ');
  // A chunked body does not announce its length, so the limit has to hold while the body is being
  // read.
  if (chunked) res.chunked(true);
  return res;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, QueryTest,
    ::testing::Values(
        QueryCase{"OnlyAddressesOfTheAskedFamily", "A",
                  [](auto&) {
                    // Each record that must be dropped fails in its own way: another record type,
                    // an IPv6 address under type A, a host name as data, and an octet above 255.
                    // The two valid IPv4 addresses remain in order.
                    return Addresses({{5, "edge.example."},
                                      {1, "203.0.113.5"},
                                      {28, "2001:db8::5"},
                                      {1, "2001:db8::6"},
                                      {1, "evil.example"},
                                      {1, "203.0.113.300"},
                                      {1, "203.0.113.6"}});
                  },
                  "ok: 203.0.113.5 203.0.113.6"},
        QueryCase{
            "AAAAKeepsIPv6Only", "AAAA",
            [](auto&) {
              // The mirror case: an IPv4 address marked as AAAA and an IPv6 address marked as A
              // are both dropped.
              return Addresses({{28, "203.0.113.5"}, {28, "2001:db8::5"}, {1, "2001:db8::6"}});
            },
            "ok: 2001:db8::5"},
        QueryCase{"NameError", "A", [](auto&) { return DnsJson(3); },
                  "DNS query failed with status: 3"},
        QueryCase{"CnameOnly", "A",
                  [](auto&) {
                    return Addresses({{5, "alias.example."}});
                  },
                  "no A records found for q.example"},
        QueryCase{"NoUsableAddress", "AAAA",
                  [](auto&) {
                    // Both records have the asked type but unusable data, which is reported like
                    // an answer without records.
                    return Addresses({{28, "not an address"}, {28, "203.0.113.5"}});
                  },
                  "no AAAA records found for q.example"},
        QueryCase{"HttpError", "A",
                  [](auto&) { return MakeResponse(http::status::service_unavailable, "busy"); },
                  "DoH query failed with status: 503"},
        QueryCase{"RedirectNotFollowed", "A",
                  [](const std::string& url) {
                    auto res = MakeResponse(http::status::found, "");
                    res.set(http::field::location, url);
                    return res;
                  },
                  "DoH query failed with status: 302"},
        QueryCase{"NotJson", "A",
                  [](auto&) { return MakeResponse(http::status::ok, "<html></html>"); },
                  "invalid DoH response: ..."},
        QueryCase{"WrongType", "A",
                  [](auto&) {
                    // The status is a quoted string. It must be refused and not converted to 0,
                    // which would pass for success.
                    return MakeResponse(http::status::ok, R"({"Status":"0"})",
                                        "application/dns-json");
                  },
                  "json: cannot decode string into field DNSResponse.Status of type int"},
        QueryCase{"OversizedBody", "A", [](auto&) { return Oversized(false); },
                  "...: response body larger than 65536 bytes"},
        QueryCase{"OversizedChunkedBody", "A", [](auto&) { return Oversized(true); },
                  "...: response body larger than 65536 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ResolverTest, RequestCarriesEscapedNameThenType) {
  struct Case {
    std::string path, name, type, target;
  };
  // The second name holds characters with a meaning in a query. Left unescaped, '&' would end the
  // name early; the two UTF-8 bytes of the accented letter become %C3 and %A9. The third endpoint
  // already has a query, so the name follows with '&'.
  const std::vector<Case> cases = {
      {"/dns-query", "srv.example", "A", "/dns-query?name=srv.example&type=A"},
      {"/dns-query", "a b&c=\xc3\xa9/x?.example", "AAAA",
       "/dns-query?name=a+b%26c%3D%C3%A9%2Fx%3F.example&type=AAAA"},
      {"/dns-query?ct=json", "srv.example", "A", "/dns-query?ct=json&name=srv.example&type=A"},
  };
  for (const auto& c : cases) {
    auto o = BaseOptions();
    o.endpoint = server_->Url(c.path);
    Make(o);
    (void)Query(c.name, c.type);
  }
  // The log belongs to the fixture and outlives each resolver made in the loop, so entry i matches
  // case i. The lookups get a name error, which does not matter here.
  auto seen = dns_.seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].target, cases[i].target);
    EXPECT_EQ(seen[i].name, cases[i].name);
    EXPECT_EQ(seen[i].accept, "application/dns-json");
    EXPECT_FALSE(seen[i].accept_encoding);
    EXPECT_EQ(seen[i].host, "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(seen[i].server_name, "");  // no SNI for an address
  }
}

// One combination of issuer, certificate names, endpoint host and trust settings. The error part
// need only occur somewhere in the message.
struct TlsCase {
  std::string name;
  bool other_ca;
  std::vector<std::string> cert_names;
  std::string endpoint_host;
  bool trust_test_ca;
  std::string error_part;  // empty: the query must succeed
};

class TlsTest : public ResolverTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTest, ChecksServerCertificate) {
  const auto& c = GetParam();
  std::unique_ptr<TlsTestCA> other;
  if (c.other_ca) other = std::make_unique<TlsTestCA>("someone else");
  // Replaces the server from SetUp. The resolver's CA file still comes from the suite's CA, so a
  // certificate from the other one has no trusted issuer.
  StartServer((other ? *other : *ca_).Issue(c.cert_names));
  dns_.Set("srv.example", "A", Addresses({{1, "203.0.113.5"}}));
  auto o = BaseOptions();
  o.endpoint = "https://" + c.endpoint_host + ":" + std::to_string(server_->port()) + "/dns-query";
  // Leaves the system's trust store alone to judge a certificate that the test CA issued.
  if (!c.trust_test_ca) o.ca_file.clear();
  Make(o);
  auto r = Query("srv.example", "A");
  if (c.error_part.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto seen = dns_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server_name, c.endpoint_host == "localhost" ? "localhost" : "");
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    // The certificate is checked during the handshake, so after a refusal no request may have
    // reached the handler.
    EXPECT_EQ(dns_.count(), 0u);
  }
}

// The last two cases use a trusted issuer, so what fails is the match between the endpoint host
// and the certificate's names. Their messages differ for an address and a name.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTest,
    ::testing::Values(TlsCase{"TrustedAddress", false, {"127.0.0.1"}, "127.0.0.1", true, ""},
                      TlsCase{"TrustedNameWithSni", false, {"localhost"}, "localhost", true, ""},
                      TlsCase{"OtherCA",
                              true,
                              {"127.0.0.1", "localhost"},
                              "127.0.0.1",
                              true,
                              "certificate verify failed"},
                      TlsCase{"SystemStoreOnly",
                              false,
                              {"127.0.0.1"},
                              "127.0.0.1",
                              false,
                              "certificate verify failed"},
                      TlsCase{"AddressNotInCertificate",
                              false,
                              {"localhost"},
                              "127.0.0.1",
                              true,
                              "certificate verify failed: IP address mismatch"},
                      TlsCase{"NameNotInCertificate",
                              false,
                              {"127.0.0.1", "other.example"},
                              "localhost",
                              true,
                              "certificate verify failed: hostname mismatch"}),
    [](const auto& info) { return info.param.name; });

// Answers correctly but after 3 s, ten times the 300 ms limit of the test that uses it. The wait
// is a timer, so it does not block a server thread.
asio::awaitable<HttpResponse> Stall(HttpRequest, HttpsPeer) {
  asio::steady_timer t(co_await asio::this_coro::executor, 3s);
  co_await t.async_wait(asio::use_awaitable);
  co_return DnsJson(0, {{1, "203.0.113.5"}});
}

TEST_F(ResolverTest, SilentServersAreBoundedByTheLimit) {
  // Accepts TCP (the kernel's backlog) and never says a word.
  asio::io_context quiet;
  // Port 0 lets the kernel choose a free one. As nothing calls accept, the TCP connect succeeds
  // and the client then waits for a TLS answer that does not come.
  asio::ip::tcp::acceptor mute(quiet, {asio::ip::make_address("127.0.0.1"), 0});
  StartServer(ca_->Issue({"127.0.0.1"}), Stall);

  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"NoTlsAnswer",
       "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/dns-query"},
      {"NoHttpAnswer", server_->Url("/dns-query")}};
  for (const auto& [name, endpoint] : endpoints) {
    auto o = BaseOptions();
    o.endpoint = endpoint;
    o.query_timeout = 300ms;
    Make(o);
    auto start = std::chrono::steady_clock::now();
    auto r = Query("srv.example", "A");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().IsTimeout()) << name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "Get \"" + endpoint + "?name=srv.example&type=A\": i/o timeout");
    // The lower bound shows that the query really waited, with 50 ms of slack. The upper one lies
    // below the 3 s of Stall, so it was the limit and not the late answer that ended the query.
    EXPECT_GE(took, 250ms) << name;
    EXPECT_LT(took, 2s) << name;
  }
}

TEST_F(ResolverTest, ReusesOneConnection) {
  // Two hosts are needed because a second lookup of the same one would come from the cache and
  // send nothing.
  for (const char* h : {"a.example", "b.example"}) {
    dns_.Set(h, "A", Addresses({{1, "203.0.113.5"}}));
    dns_.Set(h, "AAAA", Addresses({{28, "2001:db8::5"}}));
  }
  Make();
  ASSERT_EQ(Message(Host("a.example")), "ok");
  ASSERT_EQ(Message(Host("b.example")), "ok");
  EXPECT_EQ(dns_.count(), 4u);
  // Two hosts with two families make four requests, one after another, so each can take over the
  // connection the previous one left idle.
  EXPECT_EQ(server_->Accepted(), 1u);
}

TEST_F(ResolverTest, DeadIdleConnectionIsRetriedOnAFreshOne) {
  for (const char* h : {"a.example", "b.example"}) {
    dns_.Set(h, "A", Addresses({{1, "203.0.113.5"}}));
    dns_.Set(h, "AAAA", Addresses({{28, "2001:db8::5"}}));
  }
  Make();
  ASSERT_EQ(Message(Host("a.example")), "ok");
  server_->CloseIdleConnections();
  // Waits until the connections are really closed on the server's side. Without this the next
  // query could still find the old one working and the test would prove nothing.
  ASSERT_TRUE(server_->WaitOpen(0)) << server_->Open() << " of " << server_->Accepted() << " open";
  auto r = Host("b.example");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (Ips{"203.0.113.5", "2001:db8::5"}));
  // One connection before the close and one after it. Four logged requests mean that no query was
  // handled twice despite the retry.
  EXPECT_EQ(server_->Accepted(), 2u);
  EXPECT_EQ(dns_.count(), 4u);
}

TEST_F(ResolverTest, IdleConnectionsAreClosedAfterTheirIdleTime) {
  dns_.Set("a.example", "A", Addresses({{1, "203.0.113.5"}}));
  auto o = BaseOptions();
  o.idle_conn_timeout = 100ms;
  Make(o);
  ASSERT_EQ(Message(Query("a.example", "A")), "ok");
  // Run has stopped the context, so without a restart the idle timer would not fire.
  ioc_.restart();  // the idle timer runs on the resolver's io_context
  std::thread t([this] { ioc_.run_for(3s); });
  bool closed = server_->WaitOpen(0, 3s);
  // Stopping before the join spares the test the rest of the 3 s once the connection is closed.
  ioc_.stop();
  t.join();
  EXPECT_TRUE(closed);
}

// Holds every A query until `n` of them are in the server at once.
struct Gate {
  std::atomic<int> arrived{0};
  int n;
};

// The parameters are taken by value, as the coroutine suspends and must own what it uses after
// that.
asio::awaitable<HttpResponse> Gated(std::shared_ptr<Gate> g, FakeDoH* dns, HttpRequest req,
                                    HttpsPeer peer) {
  // The resolver puts the type last, and "&type=AAAA" does not end in "&type=A", so this picks out
  // the A queries alone.
  bool is_a = std::string_view(req.target()).ends_with("&type=A");
  auto res = dns->Handle(req, peer);
  if (is_a) {
    ++g->arrived;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Gives up after 1500 waits of 2 ms, about 3 s. That is less than the query limit of 5 s, so
    // if too few queries arrive the test fails on its counts and not on timeouts.
    for (int i = 0; i < 1500 && g->arrived < g->n; ++i) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  co_return res;
}

TEST_F(ResolverTest, ConcurrentQueriesKeepAtMostTenIdleConnections) {
  constexpr int kTasks = 12;
  auto gate = std::make_shared<Gate>();
  gate->n = kTasks;
  StartServer(ca_->Issue({"127.0.0.1"}), [gate, this](HttpRequest req, HttpsPeer peer) {
    return Gated(gate, &dns_, std::move(req), std::move(peer));
  });
  std::vector<asio::awaitable<Result<Ips>>> tasks;
  // Must follow StartServer, which has just discarded the resolver and changed the URL.
  Make();
  for (int i = 0; i < kTasks; ++i) {
    std::string h = "h" + std::to_string(i) + ".example";
    dns_.Set(h, "A", Addresses({{1, "203.0.113." + std::to_string(i)}}));
    dns_.Set(h, "AAAA", Addresses({{28, "2001:db8::" + std::to_string(i)}}));
    // This only creates the coroutine; it starts when RunAll spawns it. The address is passed by
    // value, so the temporary string need not live that long.
    tasks.push_back(resolver_->ResolveAddrAll(h + ":443"));
  }
  auto results = RunAll(std::move(tasks), 4);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    // Each host has its own number in both addresses, so results mixed up between tasks would
    // show.
    EXPECT_EQ(*results[i], (Ips{"203.0.113." + std::to_string(i) + ":443",
                                "[2001:db8::" + std::to_string(i) + "]:443"}));
  }
  EXPECT_EQ(gate->arrived, kTasks);
  // Twelve A queries held at once need twelve connections. The count stays at 12, so the AAAA
  // queries went over connections that were already open.
  EXPECT_EQ(server_->Accepted(), static_cast<std::size_t>(kTasks));
  // With max_idle_conns at its default of 10, two of the twelve must be closed once the queries
  // are done.
  EXPECT_TRUE(server_->WaitOpen(10));
}

TEST(ResolverOptionsTest, EndpointFromEnvironment) {
  ::setenv("TORVA_DOH_ENDPOINT", "https://127.0.0.1:8443/dns-query", 1);
  EXPECT_EQ(DefaultOptionsFromEnv().endpoint, "https://127.0.0.1:8443/dns-query");
  ::setenv("TORVA_DOH_ENDPOINT", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(DefaultOptionsFromEnv().endpoint, "https://cloudflare-dns.com/dns-query");
  ::unsetenv("TORVA_DOH_ENDPOINT");
  auto o = DefaultOptionsFromEnv();
  EXPECT_EQ(o.endpoint, "https://cloudflare-dns.com/dns-query");
  EXPECT_EQ(o.query_timeout, 5s);
  EXPECT_EQ(o.cache_ttl, 5s);
  EXPECT_EQ(o.max_idle_conns, 10u);
  EXPECT_EQ(o.idle_conn_timeout, 30s);
}

// Checks what NewResolver refuses, without a server or an io_context, since creating a resolver
// sends no query.
TEST(ResolverOptionsTest, RefusesBadSettings) {
  struct Case {
    std::string endpoint, ca_file, error_part;
  };
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. The last endpoint is valid,
  // so its error has to come from loading the CA file.
  const std::vector<Case> cases = {
      {"https://cloudflare-dns.com/dns-query", "", ""},
      {"https://[2001:db8::1]:8443/dns-query", "", ""},
      {"http://cloudflare-dns.com/dns-query", "", "scheme must be https"},
      {"https:///dns-query", "", "missing host"},
      {"https://dns.example:0/dns-query", "", "invalid port"},
      {"https://dns.example:65536/dns-query", "", "invalid port"},
      {"https://user:pw@dns.example/dns-query", "", "user information"},
      {"https://dns.example/dns-query", "/nonexistent/ca.pem", "cannot load CA file"},
  };
  for (const auto& c : cases) {
    Options o;
    o.endpoint = c.endpoint;
    o.ca_file = c.ca_file;
    auto r = NewResolver(o);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r.ok()) << c.endpoint << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.endpoint;
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace torva::doh
