#include "certs/certs.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "testing/process.hpp"

namespace torva::certs {
namespace {

// A file that can't be opened gives an empty string, which then fails the caller's comparison or
// key parse.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kTestData = std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/testdata/";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns an empty pointer when the text can't be parsed, so callers assert on it first. The BIO
// merely reads from `pem` and can be freed once the certificate is built.
X509Ptr ParsePEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x, X509_free);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr ParsePrivateKeyPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return KeyPtr(key, EVP_PKEY_free);
}

std::string Time(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Everything of the agreed shape but the validity dates.
void ExpectShape(X509* xp) {
  X509Ptr x(X509_dup(xp), X509_free);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);  // v3
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), kServerName);

  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_verify(x.get(), key), 1);  // signed with its own key
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

  const int ku = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(x.get(), ku)));
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  const int bc = X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1);
  ASSERT_GE(bc, 0);
  EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(x.get(), bc)));
  EXPECT_EQ(X509_check_ca(x.get()), 0);

  std::set<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      names.insert("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(n->d.iPAddress);
      names.insert("IP:" + std::string(reinterpret_cast<const char*>(p), ASN1_STRING_length(n->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(sans);
  const std::string v6(15, '\0');
  EXPECT_EQ(names, (std::set<std::string>{"DNS:" + std::string(kServerName), "DNS:localhost",
                                          "IP:" + std::string("\x7f\0\0\x01", 4),
                                          "IP:" + v6 + "\x01"}));
}

TEST(ServerCertificate, HasTheAgreedShape) {
  X509Ptr x = ParsePEM(kServerCertificatePEM);
  ASSERT_TRUE(x);
  ExpectShape(x.get());
  EXPECT_EQ(Time(X509_get0_notBefore(x.get())), "2025-09-06 05:56:05");
  EXPECT_EQ(Time(X509_get0_notAfter(x.get())), "2035-09-04 05:56:05");
}

// The script README.md gives a deployment makes a pair of the same shape.
TEST(ServerCertificate, TheDeploymentScriptMakesTheSameShape) {
  const std::string dir = testing::MakeTempDir();
  auto r = testing::Run("/bin/sh", {std::string(TORVA_SOURCE_DIR) + "/proxy-core/certs/make-server-cert.sh", dir});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string cert = ReadFile(dir + "/server.crt");
  X509Ptr x = ParsePEM(cert);
  ASSERT_TRUE(x);
  ExpectShape(x.get());
  EXPECT_NE(cert, std::string(kServerCertificatePEM));
  const std::string key_pem = ReadFile(dir + "/server.key");
  KeyPtr key = ParsePrivateKeyPEM(key_pem);
  ASSERT_NE(key.get(), nullptr);
  EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
  EXPECT_EQ(std::filesystem::status(dir + "/server.key").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  auto cfg = GetTorvaClientTLSConfig(cert);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->server_name, kServerName);
}

TEST(ServerCertificate, TestKeyMatchesAndTheKeyIsNotBuiltIn) {
  EXPECT_EQ(ReadFile(kTestData + "server.crt"), std::string(kServerCertificatePEM));
  X509Ptr x = ParsePEM(kServerCertificatePEM);
  ASSERT_TRUE(x);
  const std::string key_pem = ReadFile(kTestData + "server.key");
  KeyPtr key = ParsePrivateKeyPEM(key_pem);
  ASSERT_NE(key.get(), nullptr);
  EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
  EXPECT_EQ(std::string(kServerCertificatePEM).find("PRIVATE KEY"), std::string::npos);
}

TEST(TLSConfig, BuiltInAndFaultyCertificates) {
  auto cfg = GetTorvaClientTLSConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->server_name, kServerName);
  EXPECT_FALSE(cfg->root_der.empty());

  auto none = TLSConfigFromPEM("no certificate here");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to decode server certificate");

  // The markers and base64 are valid, so decoding succeeds, but the three resulting bytes are no
  // certificate. This reaches the second error, where the text above already failed at the first.
  auto bad = TLSConfigFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse server certificate: "))
      << bad.error().message();
  // The library's own error must stay attached as the cause, not just be copied into the text.
  EXPECT_NE(bad.error().cause(), nullptr);
}

}  // namespace
}  // namespace torva::certs
