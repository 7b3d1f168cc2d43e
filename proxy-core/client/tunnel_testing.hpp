// Test helper: a real tunnel-server process on 127.0.0.1, configured from a
// JSON text, on a port of its own choosing.
#pragma once

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "testing/process.hpp"

namespace torva::client::testing {

class TunnelServerProcess {
 public:
  // `config_json` is the server's whole configuration; "listen" is added
  // when it has none.
  explicit TunnelServerProcess(const std::string& config_json) {
    dir_ = torva::testing::MakeTempDir();
    const std::string path = dir_ + "/server.json";
    torva::testing::WriteFile(path, config_json);
    proc_ = std::make_unique<torva::testing::Process>(torva::testing::BinPath("tunnel-server"),
                                                      std::vector<std::string>{"-config", path});
    if (!proc_->WaitForOutput("tunnel-server listening on ")) {
      throw std::runtime_error("tunnel-server did not start: " + proc_->Err());
    }
    std::smatch m;
    std::string out = proc_->Out();
    if (!std::regex_search(out, m, std::regex(R"(listening on (\S+):(\d+) )"))) {
      throw std::runtime_error("tunnel-server printed no port: " + out);
    }
    port_ = std::stoi(m[2]);
  }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  torva::testing::Process& process() { return *proc_; }

 private:
  std::string dir_;
  std::unique_ptr<torva::testing::Process> proc_;
  int port_ = 0;
};

}  // namespace torva::client::testing
