// Test helper: one file, "/file", served on 127.0.0.1 by Python's threaded
// http.server, for downloads through the proxy.
#pragma once

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/e2e_util.hpp"
#include "testing/process.hpp"

namespace torva::testing {

// `size` bytes that depend only on `seed`.
inline std::string RandomContent(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class HttpFileServer {
 public:
  explicit HttpFileServer(std::string content)
      : dir_(MakeTempDir()), port_(FreeTcpPort()), content_(std::move(content)) {
    WriteFile(dir_ + "/file", content_);
    proc_ = std::make_unique<Process>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", std::to_string(port_),
                                                     "--bind", "127.0.0.1", "--directory", dir_});
    if (!WaitForPort(port_)) throw std::runtime_error("http.server did not start: " + proc_->Err());
  }
  int port() const { return port_; }
  const std::string& content() const { return content_; }

 private:
  std::string dir_;
  int port_;
  std::string content_;
  std::unique_ptr<Process> proc_;
};

}  // namespace torva::testing
