// JsonRpcClient against the backend stand-in over real HTTPS on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "jsonrpc_client/jsonrpc_client.hpp"
#include "testing/process.hpp"
#include "testing/stub_server.hpp"
#include "testing/tcp_harness.hpp"

namespace zarvik {
namespace {

using nlohmann::json;
using testing::StubServer;

// Shared ground for the client tests. The stub server is one object reached through Get(), so what
// it recorded or was scripted to do would carry over from test to test unless each one starts with
// SetUp.
class ClientTest : public ::testing::Test {
 protected:
  // The request counts asserted below, such as 2 and 4, hold only because the stub is reset before
  // the test's client sends anything.
  void SetUp() override {
    stub.Reset();
    client = stub.NewClient();
  }
  // nlohmann::json keeps object keys sorted, so these come out as current_version, then platform,
  // the order the envelope pattern expects.
  json VersionParams() { return {{"current_version", "1.0.0"}, {"platform", "macos"}}; }

  StubServer& stub = StubServer::Get();
  std::shared_ptr<JsonRpcClient> client;
};

TEST_F(ClientTest, SendsTheEnvelopeWithAFreshIdAndJsonContentType) {
  // Both calls are identical, so whatever differs between the two recorded requests was produced
  // by the client itself.
  ASSERT_TRUE(client->call_method("molvane.check_version", VersionParams(), false));
  ASSERT_TRUE(client->call_method("molvane.check_version", VersionParams(), false));
  json requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Matched against the raw body text, so key order and the absence of spaces count as well. The
  // order jsonrpc, method, params, id is not the sorted one. The id must be a version 4 UUID: its
  // third group starts with 4 and its fourth with 8, 9, a or b.
  const std::regex envelope(
      R"(\{"jsonrpc":"2\.0","method":"molvane\.check_version",)"
      R"("params":\{"current_version":"1\.0\.0","platform":"macos"\},)"
      R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
  for (const auto& r : requests) {
    EXPECT_TRUE(std::regex_match(r["body"].get<std::string>(), envelope)) << r["body"];
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_TRUE(r["authorization"].is_null());
  }
  EXPECT_NE(requests[0]["id"], requests[1]["id"]);
  // One connection, kept alive between calls.
  EXPECT_EQ(requests[0]["client_port"], requests[1]["client_port"]);
}

// The last argument of call_method asks for authorization. The four calls cover an auth method
// without a token, an auth method with one, a plain method while a token is held, and an auth
// method after the token was cleared.
TEST_F(ClientTest, AuthorizationOnlyOnAuthMethodsAndOnlyWithAToken) {
  // No token held: the request goes out bare and the backend refuses it.
  auto refused = client->call_method("molvane.get_user_basic_info", json::object(), true);
  ASSERT_FALSE(refused);
  // The bare word, without the "RPC error: " prefix that other backend errors carry.
  EXPECT_EQ(refused.error(), "UNAUTHORIZED");

  client->set_jwt("tok-1");
  (void)client->call_method("molvane.get_user_basic_info", json::object(), true);
  (void)client->call_method("molvane.check_version", VersionParams(), false);
  // Clearing the token must take effect on the very next request, which is requests[3] below.
  client->set_jwt(std::nullopt);
  (void)client->call_method("molvane.get_nodes_info", json::object(), true);

  json requests = stub.Requests();
  // Four and not two: a missing token does not stop an auth call locally, it is sent without the
  // header. The assertion also guards the indexing that follows.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0]["authorization"].is_null());
  EXPECT_EQ(requests[1]["authorization"], "Bearer tok-1");
  EXPECT_TRUE(requests[2]["authorization"].is_null());
  EXPECT_TRUE(requests[3]["authorization"].is_null());
}

// One scripted reply of the stub and the outcome it must lead to. An empty error text means that
// the call has to succeed.
struct FaultCase {
  const char* fault;
  const char* extra;  // JSON object of the fault's settings
  const char* error;  // expected text, or its start when it ends in "..."
};

class ClientFaults : public ClientTest, public ::testing::WithParamInterface<FaultCase> {};

// Scripts one reply, calls, and compares the outcome. The closing call expects success without a
// reset in between, so it depends on the script being used up by the first request.
TEST_P(ClientFaults, MapsToItsErrorText) {
  const FaultCase& c = GetParam();
  stub.Script("molvane.check_version", c.fault, json::parse(c.extra));
  auto r = client->call_method("molvane.check_version", VersionParams(), false);
  std::string expected = c.error;
  if (expected.empty()) {
    EXPECT_TRUE(r) << r.error();
    return;
  }
  ASSERT_FALSE(r);
  if (expected.ends_with("...")) {
    // Cuts the three dots off, so "Failed to parse response: ..." is compared as the prefix
    // "Failed to parse response: ". This form is for replies whose exact parser message is not
    // pinned.
    expected.resize(expected.size() - 3);
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  } else {
    EXPECT_EQ(r.error(), expected);
  }
  // The client is still usable afterwards.
  EXPECT_TRUE(client->call_method("molvane.check_version", VersionParams(), false));
}

// When error and result are both present, the error wins. Code 401 becomes UNAUTHORIZED and its
// message is dropped, while other codes pass their message on. A code of 1.0 is refused because it
// is not written as an integer. The index in the test name keeps repeated faults apart, as in
// 5_raw and 6_raw, since gtest needs unique names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFaults,
    ::testing::Values(
        FaultCase{"status500", "{}", ""}, FaultCase{"html", "{}", "Failed to parse response: ..."},
        FaultCase{"empty", "{}", "Failed to parse response: ..."},
        FaultCase{"trailing", "{}", "Failed to parse response: ..."},
        FaultCase{"numeric_id", "{}",
                  "Failed to parse response: invalid type: integer `1`, expected a string"},
        FaultCase{"raw", R"({"body":"{\"id\":\"a\",\"result\":1}"})",
                  "Failed to parse response: missing field `jsonrpc`"},
        FaultCase{"raw",
                  R"({"body":"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"id\":\"b\",\"result\":1}"})",
                  "Failed to parse response: duplicate field `id`"},
        FaultCase{"raw",
                  R"({"status":502,"body":"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":[]}"})",
                  ""},
        FaultCase{"error_and_result", "{}", "RPC error: both present"},
        FaultCase{"error", R"({"error":{"code":401,"message":"token revoked"}})", "UNAUTHORIZED"},
        FaultCase{"error", R"({"error":{"code":-32011,"message":"邮箱或密码错误"}})",
                  "RPC error: 邮箱或密码错误"},
        FaultCase{"error", R"({"error":{"code":1.0,"message":"m"}})",
                  "Failed to parse response: invalid type: floating point `1.0`, expected i32"},
        FaultCase{"result_null", "{}", "No result in response"},
        FaultCase{"no_result", "{}", "No result in response"},
        FaultCase{"drop", "{}", "Failed to parse response: ..."}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.fault; });

TEST_F(ClientTest, ASilentBackendEndsAtTheTimeLimit) {
  // A client of its own, so the 300 ms limit applies to this call alone.
  auto impatient = stub.NewClient(/*total_timeout_ms=*/300);
  stub.Script("molvane.check_version", "slow", {{"delay", 2}});
  auto r = impatient->call_method("molvane.check_version", VersionParams(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Network error: Timeout")) << r.error();
}

TEST_F(ClientTest, UntrustedCertificateIsANetworkError) {
  // The system store does not know the test CA; neither does another CA.
  std::string other = torva::testing::MakeTempDir();
  testing::MakeTestCertificates(other, "other");
  JsonRpcClient::Options options;
  options.ca_file = other + "/other.pem";
  // The first client gets no CA file and the second gets one that did not sign the stub's
  // certificate. Each pointer is handed to a unique_ptr at the start of its round.
  for (auto* c :
       {new JsonRpcClient(stub.base_url()), new JsonRpcClient(stub.base_url(), options)}) {
    std::unique_ptr<JsonRpcClient> owned(c);
    auto r = owned->call_method("molvane.check_version", VersionParams(), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
    // Looks for the word so that some other network failure, such as a refused connection, does
    // not pass for a rejected certificate.
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
  std::filesystem::remove_all(other);
}

TEST_F(ClientTest, ExtraAnchorFromTheEnvironmentJoinsTheSystemStore) {
  ::setenv(kBackendExtraCaEnv, stub.ca_file().c_str(), 1);
  JsonRpcClient::Options options = JsonRpcClient::OptionsFromEnvironment();
  ::unsetenv(kBackendExtraCaEnv);
  EXPECT_EQ(options.extra_ca_file, stub.ca_file());
  EXPECT_TRUE(options.ca_file.empty());
  JsonRpcClient trusting(stub.base_url(), options);
  auto r = trusting.call_method("molvane.check_version", VersionParams(), false);
  EXPECT_TRUE(r) << r.error();

  // An unreadable extra file fails the call rather than trusting less.
  options.extra_ca_file = "/nonexistent/ca.pem";
  JsonRpcClient broken(stub.base_url(), options);
  auto bad = broken.call_method("molvane.check_version", VersionParams(), false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Network error: ")) << bad.error();
  EXPECT_TRUE(JsonRpcClient::OptionsFromEnvironment().extra_ca_file.empty());
}

TEST_F(ClientTest, NoServerIsANetworkError) {
  JsonRpcClient::Options options;
  // With the stub's own CA configured, trust is not what makes this call fail.
  options.ca_file = stub.ca_file();
  JsonRpcClient nobody("https://127.0.0.1:" + std::to_string(torva::testing::FreeTcpPort()),
                       options);
  auto r = nobody.call_method("molvane.check_version", VersionParams(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
}

TEST_F(ClientTest, PlainHttpIsRefused) {
  JsonRpcClient plain("http://127.0.0.1:" + std::to_string(torva::testing::FreeTcpPort()));
  auto r = plain.call_method("molvane.check_version", VersionParams(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
}

// Sets an environment variable for one scope (empty: unset), then puts the
// old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty())
      unsetenv(name);
    else
      setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  // Stays empty when the variable did not exist, which lets the destructor unset it instead of
  // leaving an empty value behind.
  std::optional<std::string> old_;
};

// A small local server plays the proxy: it notes the request head and answers 403, so no tunnel is
// opened and the call must fail.
TEST_F(ClientTest, GoesThroughTheProxyOfTheEnvironment) {
  std::string asked;
  torva::testing::TcpTestServer proxy("127.0.0.1", [&](auto& socket) {
    asked = torva::testing::ReadUntil(socket, "\r\n\r\n");
    torva::testing::WriteAll(socket, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  ScopedEnv https_proxy("HTTPS_PROXY", "http://" + proxy.address());
  ScopedEnv lower_proxy("https_proxy", "");
  ScopedEnv no_proxy("NO_PROXY", "");
  ScopedEnv lower_no_proxy("no_proxy", "");
  auto r = client->call_method("molvane.check_version", VersionParams(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
  // The handler fills in the request text while serving its session, so the text is read only
  // after that session has been waited for.
  ASSERT_TRUE(proxy.WaitSessions(1));
  const std::string target = stub.base_url().substr(std::string("https://").size());
  EXPECT_TRUE(asked.starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << asked;
}

TEST_F(ClientTest, TokenWithLineBreakIsRefusedBeforeSending) {
  // Covers CR LF, a lone LF, a tab and the DEL character 0x7f. A line break inside a header value
  // would end that header and start another.
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\ndef", "tab\there", "nul\x7f"}) {
    client->set_jwt(token);
    auto r = client->call_method("molvane.get_user_basic_info", json::object(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Network error: the sign-in token holds control characters");
  }
  // Checked once after the loop: none of the four calls may have reached the stub.
  EXPECT_TRUE(stub.Requests().empty());
}

}  // namespace
}  // namespace zarvik
