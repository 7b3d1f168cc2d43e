// The proxy core's settings: built-in defaults, then the JSON file, then
// five environment variables. Built once at start, read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace torva::config {

struct RoutingRule {
  std::string Type;
  std::string Match;
  std::string Action;
};

struct RoutingConfig {
  std::vector<RoutingRule> Rules;
  bool BuiltinMode = false;
  std::string RoutingMode;
  std::string ChineseAction;
  std::string ForeignAction;
};

struct ClientConfig {
  std::int64_t Socks5Port = 1080;
  std::string ServerAddr;
  std::string Token;
  bool Encrypt = false;
  std::string Protocol;
  std::string WSPath = "/api/v1/rpc/message";
  bool EnableUDP = true;
  // The "fakedns" value as JSON text; empty when the key is absent.
  std::string FakeDNS;
  RoutingConfig Routing;
};

struct Config {
  std::string LogLevel = "info";
  ClientConfig Client;
};

struct FakeDNSConfig {
  bool Enabled = false;
  std::int64_t ListenPort = 5356;
  std::string ListenAddr = "127.0.0.1";
  std::string IPPool = "198.18.0.0/16";
  std::string IPv6Pool = "fc00::/64";
  bool PreferIPv6 = false;
  std::int64_t CacheSize = 10000;
  std::int64_t TTL = 3600;
  bool Persist = false;
  std::string PersistPath;
};

// Looks an environment variable up; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// Builds the configuration from `path` ("config.json" when empty). A file
// that cannot be read or decoded fails the load, except the plain name
// "config.json", whose failure leaves the defaults.
Result<Config> LoadConfig(const std::string& path, const EnvLookup& env = ProcessEnv);

// Reads the whole file and decodes it into `cfg` (which holds defaults).
Result<void> loadFromFile(const std::string& path, Config& cfg);
// Applies LOG_LEVEL, SOCKS5_PORT, SERVER_ADDR, CLIENT_TOKEN, CLIENT_ENCRYPT.
void loadFromEnv(Config& cfg, const EnvLookup& env = ProcessEnv);

// Decodes the JSON text of the config into `cfg`; the first mismatch or the
// syntax error comes back as the error.
Result<void> DecodeConfig(std::string_view text, Config& cfg);

FakeDNSConfig GetDefaultFakeDNSConfig();
// Never fails: every bad input gives the default record (fake DNS off).
FakeDNSConfig ParseFakeDNSConfig(std::string_view raw);

}  // namespace torva::config
