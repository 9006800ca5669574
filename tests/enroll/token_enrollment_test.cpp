/*
 * Tests enroll_with_token against a TestController that answers on its own port, with each test
 * using the IdentityEnvTest fixture's directory. A successful run must store an identity whose
 * worker id, pin, controller URL, CA and key/certificate pair match what the controller issued.
 * The private key file must have mode 0600, and the controller must see exactly one request whose
 * compact JSON body holds csr, token and installation_id in that order. Enrolling again replaces
 * the stored identity with a new key. Each failure case, whether an HTTP status, pin mismatch,
 * unreadable or oversized body, TLS pin rejection or malformed token, must leave none of the four
 * identity files, and token and URL errors must come before any request or machine-id file.
 */
#include "enroll/token_enrollment.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "identity/identity_env.hpp"
#include "identity/identity_store.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::enroll {
namespace {

namespace fs = std::filesystem;
using testing::HttpAnswer;
using testing::TestController;

// Reads the first PEM certificate from the string through a memory BIO and returns null if none
// parses. The caller owns the result and frees it with X509_free. The BIO can be freed at once
// because the certificate does not point into it.
X509* parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Same as parse_cert for a private key, with no password callback given. The caller frees the
// result with EVP_PKEY_free.
EVP_PKEY* parse_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

class TokenEnrollmentTest : public testing::IdentityEnvTest {
 protected:
  // True if any one of the four files exists, so a failure that wrote only part of an identity
  // still counts as written.
  bool identity_written() const {
    for (const char* f : {"identity.json", "key.pem", "cert.pem", "ca.pem"}) {
      if (fs::exists(identity_file(f))) return true;
    }
    return false;
  }
  // Each test gets its own controller, and its requests() list is what the tests count to see
  // whether enrollment reached the network.
  TestController controller_;
};

TEST_F(TokenEnrollmentTest, StoresTheIssuedIdentity) {
  auto done = enroll_with_token(controller_.url(), controller_.token());
  ASSERT_TRUE(done) << done.error().to_string();

  auto id = identity::load_worker_identity(identity::resolve_identity_dir());
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta.worker_id, "w-test");
  EXPECT_EQ(id->meta.spki_pin, controller_.pin());
  // The stored URL is the wss form on the controller's port with the /ws/worker path, not the
  // https URL passed in.
  EXPECT_EQ(id->meta.controller_url, "wss://127.0.0.1:" + std::to_string(controller_.port()) + "/ws/worker");
  EXPECT_EQ(id->ca_pem, controller_.ca().cert_pem());

  // The certificate was issued by the CA for the stored key.
  X509* cert = parse_cert(id->cert_pem);
  EVP_PKEY* key = parse_key(id->key_pem);
  ASSERT_TRUE(cert && key);
  // X509_verify returns 1 only if the CA's key verifies the certificate's signature.
  // X509_check_private_key returns 1 only if the stored key matches the certificate's public key.
  EXPECT_EQ(X509_verify(cert, controller_.ca().key()), 1);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  struct stat st {};
  ASSERT_EQ(::stat(identity_file("key.pem").c_str(), &st), 0);
  // Masking with 07777 keeps the permission bits together with the setuid, setgid and sticky bits,
  // so any group or other access, or any special bit, fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The request: csr, token, installation_id, compact, in that order.
  const auto seen = controller_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto body = nlohmann::ordered_json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "token", "installation_id"}));
  // ordered_json keeps key order, so re-dumping gives identical text only when the sent body was
  // compact JSON with no spaces or newlines.
  EXPECT_EQ(body.dump(), seen[0].body);
  EXPECT_EQ(body["token"], controller_.token());
  // The machine-id file holds the installation id plus a trailing newline. The last test shows the
  // file does not exist before a valid enrollment.
  EXPECT_EQ(body["installation_id"].get<std::string>() + "\n", testing::read_text(dir_.file("etc/machine-id")));
}

TEST_F(TokenEnrollmentTest, EnrollingAgainReplacesTheIdentity) {
  ASSERT_TRUE(enroll_with_token(controller_.url(), controller_.token()));
  const auto first = identity::load_worker_identity(identity::resolve_identity_dir());
  // Overrides later /enroll requests: issue_for builds a normal 201 answer for the recorded
  // request, and only worker_id is rewritten, so the second identity carries "w-second".
  controller_.set_responder("/enroll", [this](const testing::RecordedRequest& r) {
    auto answer = controller_.issue_for(r, 201);
    auto body = nlohmann::ordered_json::parse(answer.body);
    body["worker_id"] = "w-second";
    answer.body = body.dump();
    return answer;
  });
  ASSERT_TRUE(enroll_with_token(controller_.url(), controller_.token()));
  const auto second = identity::load_worker_identity(identity::resolve_identity_dir());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->meta.worker_id, "w-second");
  // Each enrollment makes a fresh key pair, so the stored key must differ from the first one.
  EXPECT_NE(second->key_pem, first->key_pem);
}

TEST_F(TokenEnrollmentTest, FailuresStoreNothing) {
  const auto other = testing::make_ca("other");
  const std::string port = std::to_string(controller_.port());
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string token;  // empty: the controller's
    std::string error;
    bool request_sent = true;
  };
  const std::vector<Case> cases = {
      {"refused", [&] { controller_.push_answer("/enroll", HttpAnswer{.status = 403, .body = "token revoked"}); }, "",
       "enroll HTTP 403: token revoked"},
      {"accepted for later", [&] { controller_.push_answer("/enroll", HttpAnswer{.status = 202}); }, "",
       "enroll HTTP 202: "},
      {"answer names another pin",
       [&] {
         // The body carries the controller's own CA PEM but another CA's pin, so the client
         // rejects it on the pin. The next case does the reverse: the right pin with another CA's
         // PEM.
         controller_.push_answer("/enroll", HttpAnswer{.status = 200,
                                                       .body = testing::enroll_response_json(
                                                           "CERT", controller_.ca().cert_pem(), other.pin())});
       },
       "", "pin verification failed: controller returned a different CA than the enrollment pin"},
      {"answer carries another CA",
       [&] {
         controller_.push_answer(
             "/enroll", HttpAnswer{.status = 200,
                                   .body = testing::enroll_response_json("CERT", other.cert_pem(), controller_.pin())});
       },
       "", "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
      {"answer unreadable", [&] { controller_.push_answer("/enroll", HttpAnswer{.status = 201, .body = "[1]"}); }, "",
       "identity store: enroll response: invalid type: integer `1`, expected a string at line 1 column 2 — body=[1]"},
      {"answer over 1 MiB",
       [&] {
         // 2u << 20 is 2,097,152 spaces sent close-delimited with no length header, so the
         // client's 1 MiB cap has to stop the read.
         controller_.push_answer("/enroll", HttpAnswer{.status = 200,
                                                       .body = std::string(2u << 20, ' '),
                                                       .framing = HttpAnswer::Framing::CloseDelimited});
       },
       "", "io: enrollment HTTPS response exceeds 1 MiB"},
      {"chain without the token's CA", [] {}, testing::make_enrollment_token(other.pin()),
       "tls: request to https://127.0.0.1:" + port +
           "/enroll failed: TLS handshake: SPKI pin not found in server chain",
       false},
      {"malformed token", [] {}, "mrvn_enr1_short", "enrollment token malformed: wrong length", false},
  };
  // The cases run in one fixture against the same controller, so the request count is measured as
  // a difference from before each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = controller_.requests().size();
    c.script();
    // An empty token in a case means the controller's valid token.
    auto done = enroll_with_token(controller_.url(), c.token.empty() ? controller_.token() : c.token);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_FALSE(identity_written());
    // request_sent is false for the malformed token, which is rejected before any connection, and
    // for the wrong-pin TLS handshake, which fails before any request is recorded.
    EXPECT_EQ(controller_.requests().size(), before + (c.request_sent ? 1 : 0));
  }
}

TEST_F(TokenEnrollmentTest, TokenAndUrlAreCheckedBeforeAnythingHappens) {
  auto bad_token = enroll_with_token(controller_.url(), "not a token");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().kind(), WorkerError::Kind::TokenMalformed);
  // 99999 is above the largest TCP port, 65535, so the URL fails as a config error.
  auto bad_url = enroll_with_token("wss://127.0.0.1:99999", controller_.token());
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().to_string(), "config: bad port in wss://127.0.0.1:99999");
  // No machine-id file exists after either failure, which shows these checks run before the
  // installation id is created.
  EXPECT_FALSE(fs::exists(dir_.file("etc/machine-id")));
  EXPECT_TRUE(controller_.requests().empty());
}

}  // namespace
}  // namespace mrvn::enroll
