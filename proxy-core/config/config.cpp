#include "config/config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include "config/json_fields.hpp"

namespace torva::config {

namespace {

std::vector<Field> RuleFields(RoutingRule& r) {
  return {{"type", "string", SetString(r.Type)},
          {"match", "string", SetString(r.Match)},
          {"action", "string", SetString(r.Action)}};
}

// A value that is not an array leaves the old rules alone. An array replaces them all, even when
// an element mismatches: that element stays in the list with whatever fields did decode, so the
// rule count equals the array length.
FieldSetter SetRules(std::vector<RoutingRule>& out) {
  return [&out](const Json& v) -> std::optional<std::string> {
    if (!v.is_array()) return std::string(KindName(v));
    std::vector<RoutingRule> rules(v.size());
    std::optional<std::string> first;
    for (size_t i = 0; i < v.size(); ++i) {
      auto m = DecodeFields(v[i], RuleFields(rules[i]), "routing.rules");
      if (m && !first) first = m;
    }
    out = std::move(rules);
    return first;
  };
}

// A nested record: its own mismatches are reported as they are.
FieldSetter SetRecord(std::function<std::vector<Field>()> fields, std::string where) {
  return [fields = std::move(fields), where = std::move(where)](
             const Json& v) -> std::optional<std::string> {
    // The field list is built when the setter runs, so a nested table is made only if its key
    // appears in the document.
    return DecodeFields(v, fields(), where);
  };
}

std::vector<Field> RoutingFields(RoutingConfig& r) {
  return {{"rules", "[]rule", SetRules(r.Rules)},
          {"builtin_mode", "bool", SetBool(r.BuiltinMode)},
          {"routing_mode", "string", SetString(r.RoutingMode)},
          {"chinese_action", "string", SetString(r.ChineseAction)},
          {"foreign_action", "string", SetString(r.ForeignAction)}};
}

std::vector<Field> ClientFields(ClientConfig& c) {
  return {{"socks5_port", "int64", SetInt64(c.Socks5Port)},
          {"server_addr", "string", SetString(c.ServerAddr)},
          {"token", "string", SetString(c.Token)},
          {"encrypt", "bool", SetBool(c.Encrypt)},
          {"protocol", "string", SetString(c.Protocol)},
          {"ws_path", "string", SetString(c.WSPath)},
          {"enable_udp", "bool", SetBool(c.EnableUDP)},
          {"fakedns", "raw", SetRaw(c.FakeDNS)},
          {"routing", "object", SetRecord([&c] { return RoutingFields(c.Routing); }, "client.routing")}};
}

std::vector<Field> ConfigFields(Config& cfg) {
  return {{"log_level", "string", SetString(cfg.LogLevel)},
          {"client", "object", SetRecord([&cfg] { return ClientFields(cfg.Client); }, "client")}};
}

std::vector<Field> FakeDNSFields(FakeDNSConfig& f) {
  return {{"enabled", "bool", SetBool(f.Enabled)},
          {"listen_port", "int64", SetInt64(f.ListenPort)},
          {"listen_addr", "string", SetString(f.ListenAddr)},
          {"ip_pool", "string", SetString(f.IPPool)},
          {"ipv6_pool", "string", SetString(f.IPv6Pool)},
          {"prefer_ipv6", "bool", SetBool(f.PreferIPv6)},
          {"cache_size", "int64", SetInt64(f.CacheSize)},
          {"ttl", "int64", SetInt64(f.TTL)},
          {"persist", "bool", SetBool(f.Persist)},
          {"persist_path", "string", SetString(f.PersistPath)}};
}

Result<Json> ParseJson(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // use.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid JSON syntax");
  return doc;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // One sign at most: from_chars takes a '-' of its own, so a '-' behind
  // a stripped '+' must be refused here.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only these exact spellings count. Others, such as "yes" or "tRUE", give nothing, which lets the
// caller keep the setting it has.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<void> DecodeConfig(std::string_view text, Config& cfg) {
  auto doc = ParseJson(text);
  if (!doc) return doc.error();
  // A syntax error is found before any field is set; a type mismatch leaves
  // only its own field at the default.
  if (auto m = DecodeFields(*doc, ConfigFields(cfg), "config")) return Error(*m);
  return Ok();
}

Result<void> loadFromFile(const std::string& path, Config& cfg) {
  auto read_error = [&path](int err) {
    return Error::Wrap("读取配置文件 {} 失败: {}", path,
                       Error(fmt::format("open {}: {}", path, std::strerror(err)),
                             ErrorCode(err, boost::system::generic_category())));
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return read_error(errno);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // errno is saved before fclose, which may overwrite it.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return read_error(err);
  // On a type mismatch the fields that did decode stay in cfg although an error is returned.
  // LoadConfig relies on this when it forgives "config.json".
  if (auto r = DecodeConfig(text, cfg); !r) {
    return Error::Wrap("解析配置文件 {} 失败: {}", path, r.error());
  }
  return Ok();
}

void loadFromEnv(Config& cfg, const EnvLookup& env) {
  // An empty variable counts as unset, so it cannot blank a value that came from the file.
  auto get = [&env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = get("LOG_LEVEL")) cfg.LogLevel = *v;
  if (auto v = get("SOCKS5_PORT")) {
    // A port that does not parse leaves the earlier one in place. There is no range check here:
    // "-3" is stored as -3.
    if (auto port = ParseDecimal(*v)) cfg.Client.Socks5Port = *port;
  }
  if (auto v = get("SERVER_ADDR")) cfg.Client.ServerAddr = *v;
  if (auto v = get("CLIENT_TOKEN")) cfg.Client.Token = *v;
  if (auto v = get("CLIENT_ENCRYPT")) {
    if (auto b = ParseBool(*v)) cfg.Client.Encrypt = *b;
  }
}

Result<Config> LoadConfig(const std::string& path, const EnvLookup& env) {
  Config cfg;
  const std::string name = path.empty() ? "config.json" : path;
  // The comparison is on the text of the name, so "./config.json" or an absolute path to the same
  // file still fails the load.
  if (auto r = loadFromFile(name, cfg); !r && name != "config.json") {
    return Error::Wrap("加载配置文件失败: {}", r.error());
  }
  // Runs after the file so that the environment wins, and also when a failed "config.json" was
  // forgiven.
  loadFromEnv(cfg, env);
  return cfg;
}

FakeDNSConfig GetDefaultFakeDNSConfig() { return FakeDNSConfig{}; }

FakeDNSConfig ParseFakeDNSConfig(std::string_view raw) {
  const FakeDNSConfig defaults = GetDefaultFakeDNSConfig();
  if (raw.empty()) return defaults;
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed == "true") {
    FakeDNSConfig on = defaults;
    on.Enabled = true;
    return on;
  }
  if (trimmed == "false") return defaults;

  auto doc = ParseJson(raw);
  if (!doc) return defaults;
  // Decoded into a zeroed record: keys the object leaves out stay empty.
  FakeDNSConfig f{false, 0, "", "", "", false, 0, 0, false, ""};
  // Stricter than the main config: one mismatch discards the whole object, so {"enabled": true,
  // "listen_port": "53"} leaves fake DNS off.
  if (DecodeFields(*doc, FakeDNSFields(f), "fakedns")) return defaults;
  // Zero and a missing key look the same here, so both take the default. IPv6Pool and PersistPath
  // are not refilled and stay empty when left out.
  if (f.ListenPort == 0) f.ListenPort = defaults.ListenPort;
  if (f.CacheSize == 0) f.CacheSize = defaults.CacheSize;
  if (f.TTL == 0) f.TTL = defaults.TTL;
  if (f.ListenAddr.empty()) f.ListenAddr = defaults.ListenAddr;
  if (f.IPPool.empty()) f.IPPool = defaults.IPPool;
  return f;
}

}  // namespace torva::config
