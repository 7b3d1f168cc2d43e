/*
 * Builds a self-signed EC authority and signs server certificates with it through OpenSSL. The
 * constructor makes the authority's key and certificate once and keeps the PEM text; each Issue
 * call makes a new key and certificate and signs it with the stored key. Both work in the same
 * order, with the signature last because it covers everything set before it. Failed key
 * generation, extensions and signing throw through Fail.
 */
#include "testing/tls_certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "testing/process.hpp"

namespace torva::testing {

namespace {

// ERR_get_error takes the oldest entry off OpenSSL's error queue, so the text names the first
// recorded cause, cut to fit buf.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("tls test CA: " + what + ": " + buf);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr NewKey() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) Fail("key generation");
  return k;
}

// The context lets OpenSSL derive values: "hash" comes from the public key in cert, "keyid" from
// the subject key identifier of issuer. So NewCert must have set the key first, and the CA passes
// itself as both. X509_add_ext stores a copy, hence the free.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr NewCert(const std::string& cn, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial encodes as a positive integer in at most 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

struct TlsTestCA::Key {
  PkeyPtr key;
  X509Ptr cert;
};

TlsTestCA::TlsTestCA(const std::string& common_name) : key_(std::make_unique<Key>()) {
  key_->key = NewKey();
  key_->cert = NewCert(common_name, key_->key.get());
  X509* c = key_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c, c, NID_subject_key_identifier, "hash");
  if (!X509_sign(c, key_->key.get(), EVP_sha256())) Fail("signing the CA");
  cert_pem_ = CertPem(c);
}

// Defined here because unique_ptr can only delete Key where its type is complete.
TlsTestCA::~TlsTestCA() = default;

std::string TlsTestCA::WriteCertFile(const std::string& dir, const std::string& name) const {
  std::string path = dir + "/" + name;
  WriteFile(path, cert_pem_);
  return path;
}

TlsIdentity TlsTestCA::Issue(const std::vector<std::string>& names) const {
  PkeyPtr key = NewKey();
  X509Ptr cert = NewCert(names.empty() ? "server" : names.front(), key.get());
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(key_->cert.get()));
  AddExt(c, key_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, key_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(c, key_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(c, key_->cert.get(), NID_subject_key_identifier, "hash");
  AddExt(c, key_->cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIPLiteral(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) AddExt(c, key_->cert.get(), NID_subject_alt_name, san);
  if (!X509_sign(c, key_->key.get(), EVP_sha256())) Fail("signing a server certificate");
  // Leaf first, then the CA, the order in which a TLS server sends its chain.
  return TlsIdentity{CertPem(c) + cert_pem_, KeyPem(key.get())};
}

}  // namespace torva::testing
