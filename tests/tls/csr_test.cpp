#include "tls/csr.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "support/subprocess.hpp"
#include "tls/pem.hpp"

namespace mrvn::tls {
namespace {

struct Csr {
  std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> req{nullptr, X509_REQ_free};
  EVP_PKEY* key() const { return X509_REQ_get0_pubkey(req.get()); }
  std::string subject() const {
    char buf[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), buf, sizeof buf);
    return buf;
  }
  int signature_nid() const { return X509_REQ_get_signature_nid(req.get()); }
};

Csr parse_csr(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Csr out;
  out.req.reset(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return out;
}

std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> parse_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {key, EVP_PKEY_free};
}

std::string pkcs8_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// What `openssl req -verify` says of the request.
void expect_openssl_verifies(const std::string& csr_pem) {
  testing::TempDir dir;
  testing::write_text(dir.file("req.pem"), csr_pem);
  testing::ProcessSpec spec;
  spec.argv = {"/usr/bin/openssl", "req", "-in", dir.file("req.pem"), "-noout", "-verify"};
  const auto r = testing::run_process(spec);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.out << r.err;
}

TEST(Csr, GeneratedKeyAndRequest) {
  auto first = generate_key_and_csr();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(first->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(read_pem_private_key(first->key_pem));
  expect_openssl_verifies(first->csr_pem);

  const Csr csr = parse_csr(first->csr_pem);
  ASSERT_TRUE(csr.req);
  EXPECT_EQ(X509_REQ_get_version(csr.req.get()), 0);
  EXPECT_EQ(csr.subject(), "/CN=gpu-morvane-worker");
  EXPECT_EQ(X509_REQ_get_attr_count(csr.req.get()), 0);
  EXPECT_EQ(csr.signature_nid(), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_REQ_verify(csr.req.get(), csr.key()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(csr.key()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(csr.key()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(csr.key(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  auto key = parse_key(first->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), csr.key()), 1);

  auto second = generate_key_and_csr();
  ASSERT_TRUE(second);
  EXPECT_NE(second->key_pem, first->key_pem);
  EXPECT_NE(second->csr_pem, first->csr_pem);
  EXPECT_EQ(parse_csr(second->csr_pem).subject(), csr.subject());
}

TEST(Csr, FromEveryAcceptedKeyType) {
  struct Case {
    std::string name;
    std::function<EVP_PKEY*()> make;
    int signature_nid;
  };
  const std::vector<Case> cases = {
      {"P-256", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }, NID_ecdsa_with_SHA256},
      {"P-384", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); }, NID_ecdsa_with_SHA384},
      {"P-521", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); }, NID_ecdsa_with_SHA512},
      {"Ed25519", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }, NID_ED25519},
      {"RSA 3072", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(3072)); },
       NID_sha256WithRSAEncryption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(c.make(), EVP_PKEY_free);
    ASSERT_TRUE(key);
    auto pem = build_csr_from_key_pem(pkcs8_pem(key.get()));
    ASSERT_TRUE(pem) << pem.error().to_string();
    const Csr csr = parse_csr(*pem);
    ASSERT_TRUE(csr.req);
    EXPECT_EQ(csr.signature_nid(), c.signature_nid);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), csr.key()), 1);
    EXPECT_EQ(csr.subject(), "/CN=gpu-morvane-worker");
    expect_openssl_verifies(*pem);
  }
}

TEST(Csr, RebuiltFromTheStoredKeyForTheSameKey) {
  auto fresh = generate_key_and_csr();
  ASSERT_TRUE(fresh);
  auto again = build_csr_from_key_pem(fresh->key_pem);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(EVP_PKEY_eq(parse_csr(*again).key(), parse_csr(fresh->csr_pem).key()), 1);
  // The first block is used whatever its label.
  const std::string relabelled =
      "-----BEGIN KEY-----" +
      fresh->key_pem.substr(std::string("-----BEGIN PRIVATE KEY-----").size(), fresh->key_pem.find("-----END") - 27) +
      "-----END KEY-----\n";
  EXPECT_TRUE(build_csr_from_key_pem(relabelled)) << relabelled;
}

TEST(Csr, KeyLoadingErrors) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k1(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"),
                                                    EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> rsa(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)), EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string pkcs1(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----"));

  struct Case {
    std::string name;
    std::string pem;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no PEM at all", "just text", "load key: PEM error: missing BEGIN tag"},
      {"no end", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "load key: PEM error: missing END tag"},
      {"no data", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", "load key: PEM error: missing data"},
      {"not base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       "load key: PEM error: invalid base64 data"},
      {"PKCS#1 RSA key", pkcs1, "load key: Could not parse key pair"},
      {"curve not accepted", pkcs8_pem(k1.get()), "load key: Could not parse key pair"},
      {"not a key", "-----BEGIN PRIVATE KEY-----\nYWJj\n-----END PRIVATE KEY-----\n",
       "load key: Could not parse key pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_csr_from_key_pem(c.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::CertKeyGeneration);
    EXPECT_EQ(r.error().to_string(), "certificate/key generation: " + c.text);
  }
}

}  // namespace
}  // namespace mrvn::tls
