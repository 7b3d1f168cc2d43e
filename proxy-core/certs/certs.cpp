#include "certs/certs.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace torva::certs {

// kServerCertificatePEM is generated from the PEM file the build names.

Result<TLSClientConfig> TLSConfigFromPEM(std::string_view pem) {
  // GnuTLS takes a non-const pointer even for input, hence the cast. The length travels with it,
  // so `pem` needs no terminating zero.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned int>(pem.size())};
  gnutls_datum_t der{};
  if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &der) < 0) {
    return Error("failed to decode server certificate");
  }
  TLSClientConfig cfg;
  // Copied because the decoded buffer was allocated by GnuTLS and has to go back through its own
  // free function.
  cfg.root_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);

  // The parsed object is thrown away; it exists to reject bytes that are valid base64 but no
  // certificate.
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) {
    gnutls_datum_t d{cfg.root_der.data(), static_cast<unsigned int>(cfg.root_der.size())};
    rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  }
  // Released before the result is examined, so success and failure both free it.
  if (crt) gnutls_x509_crt_deinit(crt);
  if (rv < 0) return Error::Wrap("failed to parse server certificate: {}", Error(gnutls_strerror(rv)));
  cfg.server_name = std::string(kServerName);
  return cfg;
}

Result<TLSClientConfig> GetTorvaClientTLSConfig(std::string_view pinned_pem) {
  return TLSConfigFromPEM(pinned_pem.empty() ? kServerCertificatePEM : pinned_pem);
}

}  // namespace torva::certs
