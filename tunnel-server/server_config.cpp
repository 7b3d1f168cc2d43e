/*
 * Reads the JSON settings into a ServerConfig whose initial values serve as defaults.
 * LoadServerConfig slurps the file and passes its text to ParseServerConfig, which reports
 * failures as an Error.
 */
#include "server_config.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace tunnel_server {

using torva::Error;
using json = nlohmann::json;

namespace {

template <class T>
void Take(const json& j, const char* key, T& out) {
  // A missing key or a null keeps the default. A value of the wrong type makes get throw, which
  // the caller's catch turns into an Error.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

torva::Result<ServerConfig> ParseServerConfig(std::string_view json_text) {
  ServerConfig cfg;
  try {
    json j = json::parse(json_text);
    // Without this check a top-level array would pass as all defaults, because find on a
    // non-object finds nothing.
    if (!j.is_object()) return Error("config: top level must be an object");
    Take(j, "listen", cfg.listen);
    Take(j, "transport", cfg.transport);
    Take(j, "ws_path", cfg.ws_path);
    Take(j, "tokens", cfg.tokens);
    Take(j, "log_level", cfg.log_level);
    Take(j, "handshake_timeout_ms", cfg.handshake_timeout_ms);
    Take(j, "tls_cert", cfg.tls_cert);
    Take(j, "tls_key", cfg.tls_key);
    if (auto it = j.find("misbehave"); it != j.end() && it->is_object()) {
      Misbehaviour& m = cfg.misbehave;
      Take(*it, "refuse_message", m.refuse_message);
      Take(*it, "oversized_length", m.oversized_length);
      Take(*it, "silent", m.silent);
      Take(*it, "dribble", m.dribble);
      Take(*it, "close_mid_payload", m.close_mid_payload);
      Take(*it, "udp_frame_length", m.udp_frame_length);
    }
  } catch (const json::exception& e) {
    return Error::Format("config: {}", e.what());
  }
  // Zero would put the opening deadline at the present moment.
  if (cfg.handshake_timeout_ms <= 0) return Error("config: handshake_timeout_ms must be positive");
  return cfg;
}

torva::Result<ServerConfig> LoadServerConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Format("config: cannot open {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseServerConfig(ss.str());
}

}  // namespace tunnel_server
