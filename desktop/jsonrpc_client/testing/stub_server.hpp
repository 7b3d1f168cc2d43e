// Test helper: the backend stand-in running as a real HTTPS server on
// 127.0.0.1, with a throwaway CA made for this test process.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "jsonrpc_client/jsonrpc_client.hpp"

namespace zarvik::testing {

// Seeded account of the stand-in.
inline constexpr const char* kUserEmail = "alice@zarvik.test";
inline constexpr const char* kUserPassword = "correct horse";
// Every captcha the stand-in issues carries this code.
inline constexpr const char* kCaptchaCode = "K7PQ";

class StubServer {
 public:
  // The one stand-in of this test process, started at first use.
  static StubServer& Get();
  ~StubServer();

  const std::string& base_url() const { return base_url_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }

  // A client that trusts the test CA.
  std::shared_ptr<JsonRpcClient> NewClient(long total_timeout_ms = 60'000) const;

  // A control call ("stub.script", "stub.requests", ...); its result.
  nlohmann::json Control(const std::string& method, const nlohmann::json& params = {});
  // Queues a fault for `method`'s next call.
  void Script(const std::string& method, const std::string& fault, nlohmann::json extra = {});
  // The requests recorded since the last Reset.
  nlohmann::json Requests();
  void Reset() { Control("stub.reset"); }
  // Everything the stand-in has printed.
  std::string Output() const;

 private:
  StubServer();
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string dir_;
  std::string ca_file_;
  std::string base_url_;
  std::shared_ptr<JsonRpcClient> control_;
};

// Makes a CA and a server certificate for 127.0.0.1 under `dir`:
// <ca_name>.pem (the CA), server.pem and server.key.
void MakeTestCertificates(const std::string& dir, const std::string& ca_name = "ca");

}  // namespace zarvik::testing
