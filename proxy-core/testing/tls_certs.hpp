// Test helper: a throw-away certificate authority and server certificates
// it signs, made with OpenSSL while the test runs (P-256 keys, one day).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torva::testing {

struct TlsIdentity {
  std::string cert_pem;  // the certificate, then the issuing CA's
  std::string key_pem;   // PKCS#8 private key
};

class TlsTestCA {
 public:
  explicit TlsTestCA(const std::string& common_name = "torva test CA");
  ~TlsTestCA();
  TlsTestCA(const TlsTestCA&) = delete;
  TlsTestCA& operator=(const TlsTestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // Writes the CA certificate to <dir>/<name> and returns the path.
  std::string WriteCertFile(const std::string& dir, const std::string& name = "ca.pem") const;

  // A server certificate for `names`: IP literals become IP entries of the
  // subject alternative name, anything else DNS entries.
  TlsIdentity Issue(const std::vector<std::string>& names) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string cert_pem_;
};

}  // namespace torva::testing
