// The real torva-client binary: options, exit codes, start-up and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <regex>

#include "testing/process.hpp"

namespace {

using torva::testing::BinPath;
using torva::testing::MakeTempDir;
using torva::testing::Process;
using RunProgram = decltype(&torva::testing::Run);
// Default arguments do not carry over to a function pointer, so each call through RunBin spells
// out all five arguments.
constexpr RunProgram RunBin = &torva::testing::Run;
using torva::testing::WriteFile;

// The usage text repeats this path, so the expected output is built from the same constant.
const std::string kClient = BinPath("torva-client");

// Environment with none of the five overrides set.
std::map<std::string, std::string> CleanEnv() {
  // An empty value counts as no override. A test that wants one replaces the entry in its own copy
  // of the map.
  return {{"LOG_LEVEL", ""}, {"SOCKS5_PORT", ""}, {"SERVER_ADDR", ""},
          {"CLIENT_TOKEN", ""}, {"CLIENT_ENCRYPT", ""}};
}

// Connects and closes at once without sending a byte, so the client's SOCKS handler sees a
// connection that ends before any request.
bool CanConnect(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Doubled braces are fmt's escape for literal ones. No test here sends a SOCKS request through the
// client, so nothing has to listen on the server address. The debug level lets the INFO lines
// through that the tests look for.
std::string ConfigWithPort(int port) {
  return fmt::format(R"({{"log_level": "debug", "client": {{"socks5_port": {}, "protocol": "tcp",
      "server_addr": "127.0.0.1:9"}}}})", port);
}

TEST(ClientProcessTest, OptionExitCodes) {
  const std::string usage = "Usage of " + kClient + ":\n  -config string\n    \t配置文件路径\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage},
      {{"-config", "/nonexistent/x.json"}, 1, ""},
      {{"-config=/nonexistent/x.json"}, 1, ""},
      {{"--config", "/nonexistent/x.json"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = RunBin(kClient, c.args, CleanEnv(), "", std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    if (c.code == 1) {
      EXPECT_EQ(r.err,
                "加载配置失败: 加载配置文件失败: 读取配置文件 /nonexistent/x.json 失败: open "
                "/nonexistent/x.json: No such file or directory\n");
    }
  }
}

TEST(ClientProcessTest, OutOfRangePortFailsAndIsNeverTruncated) {
  std::string dir = MakeTempDir();
  // 65536+1080 would be 1080 if truncated to 16 bits.
  for (long long port : {66616LL, -1LL}) {
    WriteFile(dir + "/c.json", fmt::format(R"({{"client": {{"socks5_port": {}}}}})", port));
    auto r = RunBin(kClient, {"-config", dir + "/c.json"}, CleanEnv(), "", std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1);
    // The message must show the number as configured, 66616 or -1, which proves that it was
    // refused before any narrowing.
    EXPECT_EQ(r.err, fmt::format("启动客户端失败: 启动 SOCKS5 服务器失败: listen tcp: address "
                                 "127.0.0.1:{}: invalid port\n", port));
  }
}

// The test holds a listening socket itself, so the client's own bind to the same port has to fail.
TEST(ClientProcessTest, BusyPortFailsWithExitCodeOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // Port 0 was bound, so the number the system chose has to be read back.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  std::string dir = MakeTempDir();
  WriteFile(dir + "/c.json", ConfigWithPort(port));
  auto r = RunBin(kClient, {"-config", dir + "/c.json"}, CleanEnv(), "", std::chrono::seconds(20));
  // Closed only after the client has exited; earlier, the port would be free and the client would
  // start.
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  // Only the text up to "bind: " is compared, since the system's own error text follows it.
  EXPECT_NE(r.err.find("启动客户端失败: 启动 SOCKS5 服务器失败: listen tcp 127.0.0.1:" +
                       std::to_string(port) + ": bind: "),
            std::string::npos)
      << r.err;
}

TEST(ClientProcessTest, ListensOnLoopbackOnlyAndStopsOnSignals) {
  // Each signal gets a new port, directory and process, so the second round does not depend on how
  // the first one ended.
  for (int sig : {SIGINT, SIGTERM}) {
    int port = torva::testing::FreeTcpPort();
    std::string dir = MakeTempDir();
    WriteFile(dir + "/c.json", ConfigWithPort(port));
    Process p(kClient, {"-config=" + dir + "/c.json"}, CleanEnv());
    // This line comes after the one announcing the listener, so the port is open once it has been
    // seen.
    ASSERT_TRUE(p.WaitForOutput("按 Ctrl+C 停止...")) << p.Out() << p.Err();
    EXPECT_TRUE(CanConnect("127.0.0.1", port));
    // Another local address of the loopback network must not reach it.
    EXPECT_FALSE(CanConnect("127.0.0.2", port));

    p.Signal(sig);
    auto r = p.Wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The probe connections above said nothing and were refused by the
    // SOCKS5 handler; drop those lines.
    std::string out = std::regex_replace(r.out, std::regex(R"([^\n]*\[ERROR\] 处理连接失败: [^\n]*\n)"), "");
    // An accept that completed just as the stop began ends the loop through
    // its own check, which says so at some point during the stop.
    out = std::regex_replace(out, std::regex(R"([^\n]*\[INFO\] SOCKS5 接受连接循环已停止\n)"), "");
    // Pattern for one log line: two timestamps in different formats, the level in brackets, then
    // the message. msg goes in as a regular expression, so callers must escape characters such as
    // "[" and "+" themselves.
    auto log = [](const std::string& level, const std::string& msg) {
      return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[)" +
             level + R"(\] )" + msg + "\n";
    };
    // The complete output in order, from start-up to the last stop message. The list of transports
    // may vary, but only within lower-case letters, the digit 2 and spaces.
    std::regex expected(
        log("INFO", "未配置路由规则，将使用默认代理模式") +
        log("INFO", "启动 Torva 客户端...") + log("INFO", R"(已注册传输协议: \[[a-z2 ]+\])") +
        log("INFO", "客户端配置 - 协议: tcp, 服务器地址: 127.0.0.1:9, 加密: false") +
        log("INFO", "SOCKS5 服务器启动在端口 " + std::to_string(port)) +
        "Torva 客户端正在运行，按 Ctrl\\+C 停止...\n\n正在停止客户端...\n" +
        log("INFO", "停止 Torva 客户端...") + log("INFO", "SOCKS5 服务器已停止") +
        "客户端已停止\n");
    // regex_match needs the whole text to fit, so an extra, missing or reordered line fails the
    // test.
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    // With the process gone, the port must refuse connections again.
    EXPECT_FALSE(CanConnect("127.0.0.1", port));
  }
}

// The file names neither a port nor a server, so both must come from the environment. The client
// runs twice with the same file: at WARN to show that INFO lines vanish, then at info to read the
// lines about QUIC.
TEST(ClientProcessTest, EnvironmentOverridesAndQuicLine) {
  int port = torva::testing::FreeTcpPort();
  std::string dir = MakeTempDir();
  WriteFile(dir + "/c.json", R"({"client": {"protocol": "quic", "encrypt": true}})");
  auto env = CleanEnv();
  env["SOCKS5_PORT"] = std::to_string(port);
  env["SERVER_ADDR"] = "example.invalid:443";
  env["LOG_LEVEL"] = "WARN";
  Process p(kClient, {"-config", dir + "/c.json"}, env);
  ASSERT_TRUE(p.WaitForOutput("按 Ctrl+C 停止..."));
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0);
  // Threshold WARN: no INFO line at all.
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << r.out;

  // Lower case here and upper case above: the level is accepted in both spellings. The port can be
  // used again because p has already exited.
  env["LOG_LEVEL"] = "info";
  Process q(kClient, {"-config", dir + "/c.json"}, env);
  ASSERT_TRUE(q.WaitForOutput("按 Ctrl+C 停止..."));
  q.Signal(SIGINT);
  auto r2 = q.Wait();
  EXPECT_NE(r2.out.find("[INFO] QUIC 协议检测到，已禁用 Torva 内部加密（使用 QUIC TLS）\n"),
            std::string::npos);
  // The file asks for encryption, yet the summary must say false, because QUIC brings its own TLS.
  EXPECT_NE(r2.out.find("[INFO] 客户端配置 - 协议: quic, 服务器地址: example.invalid:443, 加密: false\n"),
            std::string::npos);
}

// The log shows the configured 0, not the port the system picked, so this test checks the start-up
// line and a clean stop without connecting.
TEST(ClientProcessTest, PortZeroLetsTheSystemChoose) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/c.json", ConfigWithPort(0));
  Process p(kClient, {"-config", dir + "/c.json"}, CleanEnv());
  ASSERT_TRUE(p.WaitForOutput("按 Ctrl+C 停止..."));
  EXPECT_NE(p.Out().find("[INFO] SOCKS5 服务器启动在端口 0\n"), std::string::npos);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait().exit_code, 0);
}

// Started with a low soft limit on descriptors, the client raises it to the
// hard limit (each tunnelled connection takes two).
TEST(ClientProcessTest, RaisesTheOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test tells "raised" from "unchanged" by comparing with 256, which needs a hard limit above
  // that.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  std::string dir = MakeTempDir();
  WriteFile(dir + "/c.json", ConfigWithPort(0));
  rlimit low = saved;
  low.rlim_cur = 256;
  // A child process inherits its parent's limits, so the test lowers its own soft limit just for
  // the launch and restores it right after. The hard limit stays as it was.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = std::make_unique<Process>(kClient, std::vector<std::string>{"-config", dir + "/c.json"},
                                     CleanEnv());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(p->WaitForOutput("按 Ctrl+C 停止..."));
  // Read while the client runs, as its /proc entry goes away with it.
  std::ifstream limits(fmt::format("/proc/{}/limits", p->pid()));
  std::string line, soft;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // After the label come the soft limit, the hard limit and the unit, so the first field is
      // the soft limit.
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      fields >> soft;
    }
  }
  EXPECT_EQ(soft, std::to_string(saved.rlim_max));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait().exit_code, 0);
}

}  // namespace
