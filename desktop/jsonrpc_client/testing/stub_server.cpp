#include "testing/stub_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/process.hpp"
#include "testing/tls_certs.hpp"

namespace zarvik::testing {

void MakeTestCertificates(const std::string& dir, const std::string& ca_name) {
  torva::testing::TlsTestCA ca("zarvik test CA " + ca_name);
  ca.WriteCertFile(dir, ca_name + ".pem");
  // Both names go into the certificate because a TLS client checks the host it connects to, and
  // base_url_ uses 127.0.0.1.
  const auto server = ca.Issue({"127.0.0.1", "localhost"});
  torva::testing::WriteFile(dir + "/server.pem", server.cert_pem);
  torva::testing::WriteFile(dir + "/server.key", server.key_pem);
}

struct StubServer::Impl {
  std::unique_ptr<torva::testing::Process> process;
};

StubServer& StubServer::Get() {
  // A function-local static is built once, even when several threads arrive together; if the
  // constructor throws, the next call tries again.
  static StubServer server;
  return server;
}

StubServer::StubServer() : impl_(std::make_shared<Impl>()) {
  // Tests talk to 127.0.0.1 only, whatever proxy the machine has.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  dir_ = torva::testing::MakeTempDir();
  MakeTestCertificates(dir_);
  ca_file_ = dir_ + "/ca.pem";
  impl_->process = std::make_unique<torva::testing::Process>(
      ZARVIK_PYTHON3, std::vector<std::string>{ZARVIK_BACKEND_STUB, "--cert", dir_ + "/server.pem",
                                               "--key", dir_ + "/server.key", "--user",
                                               std::string(kUserEmail) + ":" + kUserPassword,
                                               "--captcha-code", kCaptchaCode});
  const std::string marker = "listening on 127.0.0.1:";
  if (!impl_->process->WaitForOutput(marker, std::chrono::seconds(15)))
    throw std::runtime_error("backend stub did not start: " + impl_->process->Err());
  const std::string out = impl_->process->Out();
  const auto at = out.find(marker) + marker.size();
  const std::string port = out.substr(at, out.find('\n', at) - at);
  base_url_ = "https://127.0.0.1:" + port;
  control_ = NewClient();
}

StubServer::~StubServer() {
  control_.reset();
  impl_->process.reset();  // kills the stand-in
  // The error_code overload reports a failed delete instead of throwing, and an exception leaving
  // this destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::shared_ptr<JsonRpcClient> StubServer::NewClient(long total_timeout_ms) const {
  JsonRpcClient::Options options;
  options.ca_file = ca_file_;
  options.total_timeout_ms = total_timeout_ms;
  return std::make_shared<JsonRpcClient>(base_url_, options);
}

nlohmann::json StubServer::Control(const std::string& method, const nlohmann::json& params) {
  auto r =
      control_->call_method(method, params.is_null() ? nlohmann::json::object() : params, false);
  if (!r) throw std::runtime_error("stub control " + method + ": " + r.error());
  return *r;
}

void StubServer::Script(const std::string& method, const std::string& fault, nlohmann::json extra) {
  if (extra.is_null()) extra = nlohmann::json::object();
  // Set after the caller's keys, so method and fault win over entries of the same name in extra.
  extra["method"] = method;
  extra["fault"] = fault;
  Control("stub.script", extra);
}

nlohmann::json StubServer::Requests() { return Control("stub.requests")["requests"]; }

std::string StubServer::Output() const { return impl_->process->Out(); }

}  // namespace zarvik::testing
