#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/process.hpp"

namespace torva::config {
namespace {

// The closure owns its copy of the map, so the lookup stays valid after the caller's map is gone.
// A name not in the map reads as unset, whereas one mapped to "" reads as set but empty.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
// Passed explicitly because LoadConfig would otherwise fall back to the process environment.
const EnvLookup kNoEnv = Env({});

TEST(ConfigTest, DefaultsWhenNoFileAndNoEnvironment) {
  std::string dir = testing::MakeTempDir();
  // "config.json" is relative to the working directory; use an absolute
  // name to show that only the plain name is forgiven.
  auto missing = LoadConfig(dir + "/config.json", kNoEnv);
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a prefix test. The message is compared only up to "open " because the
  // rest holds the path again and the system's error text.
  EXPECT_EQ(missing.error().message().rfind("加载配置文件失败: 读取配置文件 " + dir + "/config.json 失败: open ", 0), 0u)
      << missing.error().message();
  // The outer error keeps the file-reading error as its cause, so callers can reach the inner
  // message by itself.
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message().rfind("读取配置文件 ", 0), 0u);

  Config d;
  EXPECT_EQ(d.LogLevel, "info");
  EXPECT_EQ(d.Client.Socks5Port, 1080);
  EXPECT_TRUE(d.Client.EnableUDP);
  EXPECT_EQ(d.Client.WSPath, "/api/v1/rpc/message");
  EXPECT_EQ(d.Client.ServerAddr, "");
  EXPECT_EQ(d.Client.Protocol, "");
  EXPECT_FALSE(d.Client.Encrypt);
  EXPECT_TRUE(d.Client.FakeDNS.empty());
  EXPECT_TRUE(d.Client.Routing.Rules.empty());
}

// Keys are written in mixed case on purpose, and unknown keys appear at two levels to show that
// they cause no error.
TEST(ConfigTest, FullFileIsDecodedWithCaseInsensitiveKeys) {
  Config cfg;
  auto r = DecodeConfig(R"({
    "LOG_LEVEL": "debug",
    "client": {
      "Socks5_Port": 5080, "server_addr": "node.example:443", "TOKEN": "tok",
      "encrypt": true, "protocol": "h2c", "ws_path": "/p", "enable_udp": false,
      "fakedns": {"enabled": true},
      "routing": {"rules": [{"type": "domain", "match": "*.cn", "action": "direct"}],
                  "builtin_mode": true, "routing_mode": "foreign_direct",
                  "chinese_action": "direct", "foreign_action": "proxy"},
      "unknown": [1, 2, 3]
    },
    "other": 1
  })", cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(cfg.LogLevel, "debug");
  EXPECT_EQ(cfg.Client.Socks5Port, 5080);
  EXPECT_EQ(cfg.Client.ServerAddr, "node.example:443");
  EXPECT_EQ(cfg.Client.Token, "tok");
  EXPECT_TRUE(cfg.Client.Encrypt);
  EXPECT_EQ(cfg.Client.Protocol, "h2c");
  EXPECT_EQ(cfg.Client.WSPath, "/p");
  EXPECT_FALSE(cfg.Client.EnableUDP);
  // The stored text is written out again from the parsed value, so the space after the colon in
  // the input is gone.
  EXPECT_EQ(cfg.Client.FakeDNS, R"({"enabled":true})");
  ASSERT_EQ(cfg.Client.Routing.Rules.size(), 1u);
  EXPECT_EQ(cfg.Client.Routing.Rules[0].Type, "domain");
  EXPECT_EQ(cfg.Client.Routing.Rules[0].Match, "*.cn");
  EXPECT_EQ(cfg.Client.Routing.Rules[0].Action, "direct");
  EXPECT_TRUE(cfg.Client.Routing.BuiltinMode);
  EXPECT_EQ(cfg.Client.Routing.RoutingMode, "foreign_direct");
  EXPECT_EQ(cfg.Client.Routing.ChineseAction, "direct");
  EXPECT_EQ(cfg.Client.Routing.ForeignAction, "proxy");
}

// Both spellings resolve to the same field, and members are applied in document order, so "b" wins
// in either arrangement. An exact spelling gets no priority over a folded one that comes later.
TEST(ConfigTest, ExactKeyWinsOverFoldedAndLaterKeyWins) {
  Config cfg;
  ASSERT_TRUE(DecodeConfig(R"({"client": {"Token": "a", "token": "b"}})", cfg).ok());
  EXPECT_EQ(cfg.Client.Token, "b");
  Config cfg2;
  ASSERT_TRUE(DecodeConfig(R"({"client": {"token": "a", "TOKEN": "b"}})", cfg2).ok());
  EXPECT_EQ(cfg2.Client.Token, "b");
}

// Strings, booleans and floats are refused for the port, even 5080.0 and 1e3, whose values are
// whole. The twenty-digit number does not fit 64 bits and is refused too. 70000 and -1 are
// accepted because decoding checks the type, not the port range. A null token is skipped and keeps
// the empty default.
TEST(ConfigTest, WrongTypedKeyKeepsItsDefaultWhileOthersApply) {
  struct Case {
    const char* json;
    std::int64_t port;
    std::string token;
  } cases[] = {
      {R"({"client": {"socks5_port": "5080", "token": "t"}})", 1080, "t"},
      {R"({"client": {"socks5_port": 5080.0, "token": "t"}})", 1080, "t"},
      {R"({"client": {"socks5_port": 1e3, "token": "t"}})", 1080, "t"},
      {R"({"client": {"socks5_port": 99999999999999999999, "token": "t"}})", 1080, "t"},
      {R"({"client": {"socks5_port": true, "token": "t"}})", 1080, "t"},
      {R"({"client": {"socks5_port": 70000, "token": 5}})", 70000, ""},
      {R"({"client": {"socks5_port": -1, "token": null}})", -1, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto r = DecodeConfig(c.json, cfg);
    EXPECT_EQ(cfg.Client.Socks5Port, c.port) << c.json;
    EXPECT_EQ(cfg.Client.Token, c.token) << c.json;
  }
  // The error is reported, yet "encrypt", which comes after the bad key, is still applied.
  Config cfg;
  auto r = DecodeConfig(R"({"client": {"socks5_port": "x", "encrypt": true}})", cfg);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(cfg.Client.Encrypt);
}

TEST(ConfigTest, SyntaxErrorSetsNothing) {
  // Covers a truncated object, empty text, a second value after the first and an unclosed array.
  for (const char* text : {R"({"log_level": "debug", )", "", "{} {}", "[1"}) {
    Config cfg;
    EXPECT_FALSE(DecodeConfig(text, cfg).ok()) << text;
    EXPECT_EQ(cfg.LogLevel, "info") << text;
  }
  Config cfg;
  // A top-level null is valid and changes nothing, while an array is valid JSON of the wrong kind
  // and gives an error.
  EXPECT_TRUE(DecodeConfig("null", cfg).ok());
  EXPECT_FALSE(DecodeConfig("[]", cfg).ok());
}

// config.json holds broken JSON and bad.json a wrong type, so both kinds of failure are covered.
// Only the exact name "config.json", given or defaulted, is forgiven.
TEST(ConfigTest, PlainConfigJsonFailureIsIgnoredButOtherNamesFail) {
  std::string dir = testing::MakeTempDir();
  testing::WriteFile(dir + "/config.json", R"({"log_level": "debug", )");
  testing::WriteFile(dir + "/bad.json", R"({"client": {"socks5_port": "x"}})");
  // The loader resolves "config.json" against the working directory.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto plain = LoadConfig("config.json", Env({{"SOCKS5_PORT", "7000"}}));
  auto by_default = LoadConfig("", Env({{"SOCKS5_PORT", "7001"}}));
  auto dotted = LoadConfig("./config.json", kNoEnv);
  // Restored before the first ASSERT, since a failing ASSERT returns at once and would leave later
  // tests in the temporary directory.
  std::filesystem::current_path(cwd);

  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->LogLevel, "info");
  // The variable is applied although the file failed, which shows that the load carried on past
  // it.
  EXPECT_EQ(plain->Client.Socks5Port, 7000);
  ASSERT_TRUE(by_default.ok());
  EXPECT_EQ(by_default->Client.Socks5Port, 7001);
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().message().rfind("加载配置文件失败: 解析配置文件 ./config.json 失败: ", 0), 0u);

  auto bad = LoadConfig(dir + "/bad.json", Env({{"SOCKS5_PORT", "7002"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("解析配置文件 " + dir + "/bad.json 失败: "), std::string::npos);
}

// The file yields an error for the port, but the plain name hides it and the values decoded beside
// it survive: the port stays 1080 while level and protocol come from the file.
TEST(ConfigTest, ConfigJsonWithWrongTypedPortKeepsPortAndAppliesTheRest) {
  std::string dir = testing::MakeTempDir();
  testing::WriteFile(dir + "/config.json",
                     R"({"log_level": "warn", "client": {"socks5_port": "5080", "protocol": "tcp"}})");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto cfg = LoadConfig("", kNoEnv);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Client.Socks5Port, 1080);
  EXPECT_EQ(cfg->LogLevel, "warn");
  EXPECT_EQ(cfg->Client.Protocol, "tcp");
}

TEST(ConfigTest, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::int64_t port;
    bool encrypt;
    std::string level, addr, token;
  } cases[] = {
      {{}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "5080"}}, 5080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "+5080"}}, 5080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "-3"}}, -3, false, "info", "", ""},
      {{{"SOCKS5_PORT", "5080x"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", " 5080"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "++5"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "+-5"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "-+5"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "--5"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "-"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "+"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", "99999999999999999999"}}, 1080, false, "info", "", ""},
      {{{"SOCKS5_PORT", ""}}, 1080, false, "info", "", ""},
      {{{"CLIENT_ENCRYPT", "T"}}, 1080, true, "info", "", ""},
      {{{"CLIENT_ENCRYPT", "True"}}, 1080, true, "info", "", ""},
      {{{"CLIENT_ENCRYPT", "1"}}, 1080, true, "info", "", ""},
      {{{"CLIENT_ENCRYPT", "yes"}}, 1080, false, "info", "", ""},
      {{{"CLIENT_ENCRYPT", "tRUE"}}, 1080, false, "info", "", ""},
      {{{"LOG_LEVEL", "Warn"}, {"SERVER_ADDR", " a:1 "}, {"CLIENT_TOKEN", "t k"}},
       1080, false, "Warn", " a:1 ", "t k"},
  };
  for (const auto& c : cases) {
    Config cfg;
    loadFromEnv(cfg, Env(c.env));
    EXPECT_EQ(cfg.Client.Socks5Port, c.port);
    EXPECT_EQ(cfg.Client.Encrypt, c.encrypt);
    EXPECT_EQ(cfg.LogLevel, c.level);
    EXPECT_EQ(cfg.Client.ServerAddr, c.addr);
    EXPECT_EQ(cfg.Client.Token, c.token);
  }
  // "0"/"false" forms switch an encrypt=true file setting off.
  Config on;
  on.Client.Encrypt = true;
  loadFromEnv(on, Env({{"CLIENT_ENCRYPT", "F"}}));
  EXPECT_FALSE(on.Client.Encrypt);
}

// The port has no variable here and keeps the file's 5000, while the address is set in both places
// and takes the variable's value.
TEST(ConfigTest, EnvironmentOverridesTheFile) {
  std::string dir = testing::MakeTempDir();
  testing::WriteFile(dir + "/c.json", R"({"client": {"socks5_port": 5000, "server_addr": "file:1"}})");
  auto cfg = LoadConfig(dir + "/c.json", Env({{"SERVER_ADDR", "env:2"}}));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Client.Socks5Port, 5000);
  EXPECT_EQ(cfg->Client.ServerAddr, "env:2");
}

// The IPv6 pool column tells the two paths apart: "fc00::/64" means the default record came back,
// and an empty pool means an object or null was decoded into the zeroed record. So "null" and
// "false" both leave fake DNS off but differ in the pool.
TEST(FakeDNSConfigTest, ParseTable) {
  struct Case {
    std::string raw;
    bool enabled;
    std::string v6;
    std::int64_t port;
  } cases[] = {
      {"", false, "fc00::/64", 5356},
      {"false", false, "fc00::/64", 5356},
      {"null", false, "", 5356},
      {"5", false, "fc00::/64", 5356},
      {"\"true\"", false, "fc00::/64", 5356},
      {"true", true, "fc00::/64", 5356},
      {"  true\n", true, "fc00::/64", 5356},
      {R"({"enabled": true})", true, "", 5356},
      {R"({"enabled": true, "listen_port": 0})", true, "", 5356},
      {R"({"enabled": true, "listen_port": 53, "ipv6_pool": "fd00::/64"})", true, "fd00::/64", 53},
      {R"({"enabled": true, "listen_port": "53"})", false, "fc00::/64", 5356},
      {R"({"listen_port": 53})", false, "", 53},
      {"{", false, "fc00::/64", 5356},
  };
  for (const auto& c : cases) {
    FakeDNSConfig f = ParseFakeDNSConfig(c.raw);
    EXPECT_EQ(f.Enabled, c.enabled) << c.raw;
    EXPECT_EQ(f.IPv6Pool, c.v6) << c.raw;
    EXPECT_EQ(f.ListenPort, c.port) << c.raw;
  }
  // Keys left out of the object get their defaults back for address, IPv4 pool, cache size and
  // TTL.
  FakeDNSConfig only = ParseFakeDNSConfig(R"({"enabled": true})");
  EXPECT_EQ(only.ListenAddr, "127.0.0.1");
  EXPECT_EQ(only.IPPool, "198.18.0.0/16");
  EXPECT_EQ(only.CacheSize, 10000);
  EXPECT_EQ(only.TTL, 3600);
  EXPECT_FALSE(only.PreferIPv6);
}

// Ties the two stages together: the text kept by the config decoder must be readable by the
// fakedns parser, both as a bare boolean and as an object.
TEST(FakeDNSConfigTest, RawValueFromTheFileRoundTrips) {
  Config cfg;
  ASSERT_TRUE(DecodeConfig(R"({"client": {"fakedns": true}})", cfg).ok());
  EXPECT_TRUE(ParseFakeDNSConfig(cfg.Client.FakeDNS).Enabled);
  Config cfg2;
  ASSERT_TRUE(DecodeConfig(R"({"client": {"fakedns": {"enabled": true, "ttl": 60}}})", cfg2).ok());
  EXPECT_EQ(ParseFakeDNSConfig(cfg2.Client.FakeDNS).TTL, 60);
}

}  // namespace
}  // namespace torva::config
