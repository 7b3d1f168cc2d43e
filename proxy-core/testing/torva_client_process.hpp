// Test helper: a real torva-client on a free SOCKS5 port, told nothing by
// the environment, and the JSON of a tunnel-server to go with it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace torva::testing {

// Whether a program's error output holds a sanitizer's report (ThreadSanitizer
// reports and carries on, so the program's exit alone does not show it).
inline bool HasSanitizerReport(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

inline std::string TunnelServerJson(const std::string& transport, const std::string& token,
                                    const std::string& misbehave = "{}",
                                    const std::string& listen = "127.0.0.1:0",
                                    const std::string& log_level = "info") {
  const std::string certs = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/";
  return fmt::format(R"({{"listen": "{}", "transport": "{}", "tokens": ["{}"], "log_level": "{}",
      "tls_cert": "{}", "tls_key": "{}", "misbehave": {}}})",
                     listen, transport, token, log_level, certs + "server.crt",
                     certs + "server.key", misbehave);
}

// What goes into the client's configuration file.
struct TorvaClientOptions {
  std::string protocol = "tcp";
  std::string server_addr;
  std::string token;
  bool encrypt = true;
  bool enable_udp = false;
  std::string log_level = "info";
  // Further "key": value pairs of the "client" object, e.g. routing.
  std::string extra_client_fields;
};

class TorvaClientProcess {
 public:
  explicit TorvaClientProcess(const TorvaClientOptions& o)
      : dir_(MakeTempDir()), port_(FreeTcpPort()) {
    const std::string extra = o.extra_client_fields.empty() ? "" : ", " + o.extra_client_fields;
    WriteFile(dir_ + "/config.json",
              fmt::format(R"({{"log_level": "{}", "client": {{"socks5_port": {}, "server_addr": "{}",
                  "token": "{}", "encrypt": {}, "protocol": "{}", "enable_udp": {}{}}}}})",
                          o.log_level, port_, o.server_addr, o.token, o.encrypt, o.protocol,
                          o.enable_udp, extra));
    proc_ = std::make_unique<Process>(BinPath("torva-client"),
                                      std::vector<std::string>{"-config", dir_ + "/config.json"},
                                      std::map<std::string, std::string>{
                                          {"LOG_LEVEL", ""}, {"SOCKS5_PORT", ""},
                                          {"SERVER_ADDR", ""}, {"CLIENT_TOKEN", ""},
                                          {"CLIENT_ENCRYPT", ""}});
    // Its start line, not a probe connection, which it would log as a failure.
    if (!proc_->WaitForOutput(fmt::format("SOCKS5 服务器启动在端口 {}", port_))) {
      throw std::runtime_error("torva-client did not start: " + proc_->Out() + proc_->Err());
    }
  }
  TorvaClientProcess(const std::string& protocol, const std::string& server_addr,
                     const std::string& token, const std::string& log_level = "info")
      : TorvaClientProcess(TorvaClientOptions{.protocol = protocol,
                                              .server_addr = server_addr,
                                              .token = token,
                                              .log_level = log_level,
                                              .extra_client_fields = {}}) {}

  int port() const { return port_; }
  Process& process() { return *proc_; }
  bool Logged(const std::string& text,
              std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    return proc_->WaitForOutput(text, wait);
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace torva::testing
