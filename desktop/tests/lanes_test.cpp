// The command table as the app runs it: the names it answers, which queue
// each command waits on, and what a stalling or misbehaving backend does to
// the rest (nothing: tunnel commands still answer, bad bytes become a
// readable failure, the runtime still ends promptly).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>

#include <boost/asio/post.hpp>

#include "lib/app_runtime.hpp"
#include "lib/command_table.hpp"
#include "lib/invoke_message.hpp"
#include "lib/utf8.hpp"
#include "testing/fake_systems.hpp"
#include "testing/stub_server.hpp"
#include "testing/vpn_test_support.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace zarvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The eighteen commands of the interface, as the channel names them.
const std::vector<std::string> kCommandNames = {
    "greet",          "login",          "register",       "open_url",           "vpn_status",
    "vpn_connect",    "get_app_info",   "get_user_info",  "check_version",      "set_jwt_token",
    "get_app_config", "vpn_disconnect", "cleanup_on_exit", "check_proxy_status", "get_node_information",
    "get_verification_code", "send_email_verification", "get_all_nodes_information",
};

// The real table on a backend client that trusts the stand-in and a tunnel
// service over fakes (the process's own would sweep the user's real cores).
struct App {
  testing::StubServer& stub = testing::StubServer::Get();
  GuardedClient backend{stub.NewClient()};
  testing::FakeMac mac;
  std::ostringstream out, err;
  Console console{out, err};
  VpnManager vpn{console, Options()};
  ProxyManager proxy{ProxyPlatform::kMacOS, mac, console};
  TunnelService tunnel{vpn, proxy, console, TunnelOptions{testing::FreePort(), 20ms}};
  AppRuntime runtime{[this] { backend.unguarded().Abandon(); }};
  Dispatcher dispatcher{BuildCommandTable(CommandDeps{.open_url = [](const std::string&) -> Result<void> { return {}; },
                                                      .backend = &backend,
                                                      .tunnel = &tunnel}),
                        runtime.lanes()};

  static VpnManagerOptions Options(std::chrono::milliseconds start_check = 500ms) {
    VpnManagerOptions o = testing::TestManagerOptions(ZARVIK_FAKE_CORE);
    o.start_check = start_check;
    return o;
  }

  App() {
    mac.services = {{"Wi-Fi", "en0"}};
    mac.default_interface = "en0";
    stub.Reset();
  }
  ~App() { runtime.Shutdown(); }

  std::future<Result<std::string>> Call(const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    bool handled = dispatcher.Dispatch(name, std::move(args),
                                       [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    return future;
  }
};

std::string Text(const Result<std::string>& r) { return r ? r.value() : r.error(); }

TEST(CommandTable, AnswersExactlyTheEighteenNames) {
  CommandTable table = BuildCommandTable(CommandDeps{});
  std::vector<std::string> expected = kCommandNames;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(table.Names(), expected);
  // Only greet answers inside the dispatcher; backend calls and the tunnel
  // operations that wait for the core have their own queues.
  for (const std::string& name : kCommandNames) {
    const Runs runs = table.Find(name)->runs;
    if (name == "greet") {
      EXPECT_EQ(runs, Runs::kAtOnce);
    } else if (name == "vpn_connect" || name == "vpn_disconnect" || name == "cleanup_on_exit") {
      EXPECT_EQ(runs, Runs::kTunnel) << name;
    } else if (name == "vpn_status" || name == "check_proxy_status" || name == "get_app_info" ||
               name == "open_url") {
      EXPECT_EQ(runs, Runs::kTask) << name;
    } else {
      EXPECT_EQ(runs, Runs::kBackend) << name;
    }
  }
}

TEST(CommandLanes, TunnelCommandsAnswerWhileTheBackendStalls) {
  App app;
  for (int i = 0; i < 4; ++i) app.stub.Script("molvane.get_user_basic_info", "slow", {{"delay", 20}});
  std::vector<std::future<Result<std::string>>> held;
  for (int i = 0; i < 4; ++i) held.push_back(app.Call("get_user_info", {{"jwtToken", "t"}}));
  for (int i = 0; i < 4; ++i) held.push_back(app.Call("get_app_config"));
  ASSERT_TRUE(testing::WaitUntil([&] { return app.stub.Requests().size() == 1; })) << "no backend call started";

  const auto start = Clock::now();
  auto status = app.Call("vpn_status");
  auto disconnect = app.Call("vpn_disconnect");
  auto info = app.Call("get_app_info");
  ASSERT_EQ(status.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(disconnect.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(info.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(Text(status.get()), R"({"connected":false,"connection_id":null})");
  EXPECT_EQ(Text(disconnect.get()), "已断开连接");
  EXPECT_TRUE(info.get().ok());
  // Still one at a time: the rest wait their turn behind the first.
  EXPECT_EQ(app.stub.Requests().size(), 1u);

  // Ending the runtime abandons the call in flight and drops the queued ones.
  const auto stop = Clock::now();
  app.runtime.Shutdown();
  EXPECT_LT(Clock::now() - stop, 3s);
  EXPECT_EQ(held[0].wait_for(0s), std::future_status::ready);
  EXPECT_NE(Text(held[0].get()).find("Network error: "), std::string::npos);
}

TEST(CommandLanes, TheCoresStartCheckHoldsNoThread) {
  App app;
  // A long start check, so that a held thread could not pass for a free one.
  VpnManager slow_vpn(app.console, App::Options(2s));
  TunnelService slow_tunnel(slow_vpn, app.proxy, app.console, TunnelOptions{testing::FreePort(), 20ms});
  Dispatcher dispatcher(BuildCommandTable(CommandDeps{.open_url = {}, .backend = &app.backend, .tunnel = &slow_tunnel}),
                        app.runtime.lanes());
  auto call = [&](const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatcher.Dispatch(name, std::move(args),
                                    [promise](Result<std::string> r) { promise->set_value(std::move(r)); }));
    return future;
  };
  auto connect = call(
      "vpn_connect", {{"params", {{"domain", "127.0.0.1"}, {"port", "443"}, {"group_name", "g"},
                                  {"agent_protocol", "tcp"}, {"user_token", "tok"}, {"smart_mode", "smart1"}}}});
  // Once the core runs, connect waits 2 s before it looks again; the tunnel
  // queue's one thread is free meanwhile.
  ASSERT_TRUE(testing::WaitUntil([&] { return slow_vpn.is_process_running(); }));
  std::promise<void> ran;
  const auto posted = Clock::now();
  boost::asio::post(app.runtime.lanes().tunnel, [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_LT(Clock::now() - posted, 1s);
  EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout) << "connect answered before its start check";
  Result<std::string> id = connect.get();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(Text(call("vpn_disconnect", json::object()).get()), "已断开连接");
}

TEST(CommandLanes, ClosingDuringAConnectWaitsForItThenStopsTheCore) {
  App app;
  auto connect = app.Call(
      "vpn_connect", {{"params", {{"domain", "127.0.0.1"}, {"port", "443"}, {"group_name", "g"},
                                  {"agent_protocol", "tcp"}, {"user_token", "tok"}, {"smart_mode", "smart1"}}}});
  ASSERT_TRUE(testing::WaitUntil([&] { return app.vpn.is_process_running(); }));
  // The close cleanup (the event-loop thread's) waits its turn on the
  // tunnel lock, then stops the core the connect has just started.
  std::ostringstream close_out;
  RunCloseCleanup(app.tunnel, close_out);
  EXPECT_EQ(connect.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(connect.get().ok());
  EXPECT_NE(close_out.str().find("VPN is connected, disconnecting...\nVPN disconnected successfully\n"),
            std::string::npos)
      << close_out.str();
  EXPECT_FALSE(app.vpn.is_process_running());
}

TEST(CommandLanes, ABackendReplyThatIsNotUtf8FailsReadably) {
  App app;
  // "é" in Latin-1: one byte 0xE9, which no UTF-8 text holds on its own.
  app.stub.Script("molvane.get_app_config", "raw",
                  {{"body", "{\"jsonrpc\": \"2.0\", \"id\": \"1\", \"result\": {\"note\": \"caf\u00e9\"}}"},
                   {"encoding", "latin-1"}});
  Result<std::string> failed = app.Call("get_app_config").get();
  ASSERT_FALSE(failed.ok());
  const std::string& text = failed.error();
  EXPECT_EQ(text.rfind("获取应用配置失败: Failed to parse response: ", 0), 0u) << text;
  EXPECT_EQ(Utf8Lossy(text), text) << "the failure text is not UTF-8";
  // What the page receives: a JSON envelope with the text, replaced bytes
  // and all, and no exception on the way.
  json envelope = json::parse(ReplyEnvelopeText(failed), nullptr, false);
  ASSERT_TRUE(envelope.is_object());
  EXPECT_EQ(envelope["error"], text);
  // A raw cause with a stray byte is mended on its way out too.
  EXPECT_EQ(ReplyEnvelopeText(Fail("bad \xE9 byte")), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
  // And the app goes on: the next backend call is answered normally.
  Result<std::string> next = app.Call("get_app_config").get();
  ASSERT_TRUE(next.ok()) << next.error();
}

struct MessageCase {
  const char* label;
  std::string message;
  bool ok;
  std::string command;
  std::optional<json> args;
};

class InvokeMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(InvokeMessages, AreReadOrRefused) {
  const MessageCase& c = GetParam();
  Result<InvokeRequest> r = ParseInvokeMessage(c.message);
  ASSERT_EQ(r.ok(), c.ok) << (r ? r->command : r.error());
  if (!c.ok) {
    EXPECT_EQ(r.error(), kMalformedInvokeText);
    return;
  }
  EXPECT_EQ(r->command, c.command);
  EXPECT_EQ(r->args, c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeMessages,
    ::testing::Values(
        MessageCase{"args", R"({"cmd":"greet","args":{"name":"a"}})", true, "greet", json{{"name", "a"}}},
        MessageCase{"no_args", R"({"cmd":"vpn_status"})", true, "vpn_status", json::object()},
        MessageCase{"bytes", R"({"cmd":"greet","bytes":true})", true, "greet", std::nullopt},
        MessageCase{"bytes_false", R"({"cmd":"greet","bytes":false,"args":[]})", true, "greet", json::array()},
        MessageCase{"bytes_text", R"({"cmd":"greet","bytes":"yes"})", false, "", std::nullopt},
        MessageCase{"bytes_number", R"({"cmd":"greet","bytes":1})", false, "", std::nullopt},
        MessageCase{"cmd_number", R"({"cmd":5})", false, "", std::nullopt},
        MessageCase{"no_cmd", R"({"args":{}})", false, "", std::nullopt},
        MessageCase{"array", R"(["greet"])", false, "", std::nullopt},
        MessageCase{"lone_surrogate", R"({"cmd":"\ud800"})", false, "", std::nullopt},
        MessageCase{"not_json", "{", false, "", std::nullopt}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace zarvik
