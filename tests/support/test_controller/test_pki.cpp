#include "support/test_controller/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "lib/worker_error.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::testing {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

EVP_PKEY* new_key(const CertSpec& spec) {
  EVP_PKEY* key = spec.rsa_bits > 0
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(spec.rsa_bits))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  return key;
}

// Builds and signs a certificate for `key`; `issuer` null = self-signed.
X509* build(const CertSpec& spec, EVP_PKEY* key, const TestCert* issuer) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.valid_from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>((spec.valid_from + spec.valid_for).count()));
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->x509() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  std::string constraints = spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  if (spec.ca && spec.path_length) constraints += ",pathlen:" + std::to_string(*spec.path_length);
  add_ext(cert, issuer_cert, NID_basic_constraints, constraints);
  add_ext(cert, issuer_cert, NID_key_usage,
          spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!spec.alt_names.empty()) {
    std::string san;
    for (const auto& n : spec.alt_names) san += (san.empty() ? "" : ",") + n;
    add_ext(cert, issuer_cert, NID_subject_alt_name, san);
  }
  if (!spec.extended_key_usage.empty()) add_ext(cert, issuer_cert, NID_ext_key_usage, spec.extended_key_usage);
  const EVP_MD* digest = EVP_get_digestbyname(spec.digest.c_str());
  check(digest != nullptr, "digest");
  check(X509_sign(cert, issuer ? issuer->key() : key, digest) > 0, "signing");
  return cert;
}

}  // namespace

TestCert::TestCert(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {}
TestCert::~TestCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}
TestCert::TestCert(const TestCert& other) : cert_(other.cert_), key_(other.key_) {
  X509_up_ref(cert_);
  EVP_PKEY_up_ref(key_);
}
TestCert& TestCert::operator=(const TestCert& other) {
  if (this != &other) {
    TestCert copy(other);
    std::swap(cert_, copy.cert_);
    std::swap(key_, copy.key_);
  }
  return *this;
}

std::string TestCert::cert_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string TestCert::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

tls::Der TestCert::der() const {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert_, &buf);
  tls::Der out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

std::string TestCert::pin() const { return tls::spki_pin_of_x509(cert_).value(); }

TestCert make_self_signed(const CertSpec& spec) {
  EVP_PKEY* key = new_key(spec);
  return TestCert(build(spec, key, nullptr), key);
}

TestCert make_self_signed_with_key_of(const TestCert& key_holder, const CertSpec& spec) {
  EVP_PKEY* key = key_holder.key();
  EVP_PKEY_up_ref(key);
  return TestCert(build(spec, key, nullptr), key);
}

TestCert issue_cert(const TestCert& issuer, const CertSpec& spec) {
  EVP_PKEY* key = new_key(spec);
  return TestCert(build(spec, key, &issuer), key);
}

TestCert make_ca(const std::string& name) { return make_self_signed(CertSpec{.common_name = name, .ca = true}); }

TestCert make_intermediate(const TestCert& issuer, const std::string& name) {
  return issue_cert(issuer, CertSpec{.common_name = name, .ca = true});
}

TestCert make_server_cert(const TestCert& issuer, const std::string& name) {
  return issue_cert(issuer, CertSpec{.common_name = name,
                                     .alt_names = {"IP:127.0.0.1", "DNS:localhost"},
                                     .extended_key_usage = "serverAuth"});
}

std::optional<std::string> sign_csr(const TestCert& issuer, std::string_view csr_pem, std::chrono::seconds valid_for) {
  BIO* in = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (req == nullptr) return std::nullopt;
  EVP_PKEY* key = X509_REQ_get_pubkey(req);
  const bool valid = key != nullptr && X509_REQ_verify(req, key) == 1;
  std::optional<std::string> out;
  if (valid) {
    CertSpec spec{.common_name = "worker", .extended_key_usage = "clientAuth", .valid_for = valid_for};
    X509* cert = build(spec, key, &issuer);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out = bio_text(bio);
    BIO_free(bio);
    X509_free(cert);
  }
  EVP_PKEY_free(key);
  X509_REQ_free(req);
  return out;
}

std::string make_enrollment_token(std::string_view pin) {
  std::string token(kEnrollmentTokenPrefix);
  token.append(43, 's');
  token.push_back('_');
  token.append(pin);
  return token;
}

}  // namespace mrvn::testing
