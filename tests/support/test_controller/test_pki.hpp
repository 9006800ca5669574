// Certificates for tests: CAs, intermediates, server and client
// certificates, all made with OpenSSL at run time (EC P-256 keys unless a
// spec asks for RSA).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "tls/pem.hpp"

namespace mrvn::testing {

/// A certificate with its private key.
class TestCert {
 public:
  TestCert(X509* cert, EVP_PKEY* key);  // takes ownership
  ~TestCert();
  TestCert(const TestCert& other);
  TestCert& operator=(const TestCert& other);

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  std::string cert_pem() const;
  /// PKCS#8 "PRIVATE KEY".
  std::string key_pem() const;
  tls::Der der() const;
  /// The SPKI pin of the certificate.
  std::string pin() const;

 private:
  X509* cert_;
  EVP_PKEY* key_;
};

struct CertSpec {
  std::string common_name;
  bool ca = false;
  /// "DNS:..." / "IP:..." entries of the subject alternative name.
  std::vector<std::string> alt_names;
  /// "serverAuth", "clientAuth", or empty for no extended key usage.
  std::string extended_key_usage;
  std::chrono::seconds valid_from = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds valid_for = std::chrono::hours(24 * 30);
  /// The path length limit of a CA (none: no limit).
  std::optional<int> path_length;
  /// The digest the issuer signs with ("md5" and "sha1" need an RSA issuer).
  std::string digest = "sha256";
  /// An RSA key of this size instead of an EC P-256 key (0: EC).
  int rsa_bits = 0;
};

/// A self-signed certificate (a root CA when `spec.ca`).
TestCert make_self_signed(const CertSpec& spec);
/// A self-signed certificate for `spec` with the key of `key_holder` (a CA
/// re-issued with the same key).
TestCert make_self_signed_with_key_of(const TestCert& key_holder, const CertSpec& spec);
/// A certificate for `spec` issued by `issuer`.
TestCert issue_cert(const TestCert& issuer, const CertSpec& spec);

/// A self-signed root CA named `name`.
TestCert make_ca(const std::string& name);
/// An intermediate CA issued by `issuer`.
TestCert make_intermediate(const TestCert& issuer, const std::string& name);
/// A server certificate for 127.0.0.1 and localhost issued by `issuer`.
TestCert make_server_cert(const TestCert& issuer, const std::string& name = "controller");

/// Verifies the request's signature and issues a client certificate for its
/// key under `issuer`; nullopt when the request does not parse or verify.
std::optional<std::string> sign_csr(const TestCert& issuer, std::string_view csr_pem,
                                    std::chrono::seconds valid_for = std::chrono::hours(24 * 30));

/// An enrollment token whose pin part is `pin` (the secret part is fixed).
std::string make_enrollment_token(std::string_view pin);

}  // namespace mrvn::testing
