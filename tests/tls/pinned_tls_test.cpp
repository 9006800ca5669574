/*
 * Exercises PinVerifier and the pinned TLS client configuration. Unit tests call
 * verify_server_chain directly with a leaf and the certificates the server sent. Each check
 * expects either success or the exact verification text: kPinNotFoundText, or an OpenSSL verify
 * error string. Further tests run real handshakes against a local TestController, using an SSL_CTX
 * built from the configuration. They read back the handshake error, pin_check_failure and the
 * protocol version.
 */
#include "tls/pinned_tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "support/test_controller/test_controller.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::tls {
namespace {

namespace asio = boost::asio;
using testing::CertSpec;
using testing::TestCert;

// Each test gets its own freshly generated chain: ca_, then intermediate_, then leaf_. An
// unrelated other_ca_ issues foreign_leaf_, which is used where a chain must hold the pinned CA
// without leading to it.
class PinVerifierTest : public ::testing::Test {
 protected:
  TestCert ca_ = testing::make_ca("ca");
  TestCert intermediate_ = testing::make_intermediate(ca_, "intermediate");
  TestCert leaf_ = testing::make_server_cert(intermediate_);
  TestCert other_ca_ = testing::make_ca("other");
  TestCert foreign_leaf_ = testing::make_server_cert(other_ca_);
};

TEST_F(PinVerifierTest, ChainsCarryingThePinnedKey) {
  struct Case {
    std::string name;
    std::string pin;
    TestCert leaf;
    std::vector<TestCert> sent;
    // An empty string marks a case that must verify; otherwise the verifier's error text must
    // equal it exactly.
    std::string error;  // empty: accepted
  };
  const TestCert expired = testing::issue_cert(ca_, CertSpec{.common_name = "old",
                                                             .extended_key_usage = "serverAuth",
                                                             .valid_from = std::chrono::hours(-48),
                                                             .valid_for = std::chrono::hours(24)});
  const TestCert client_only =
      testing::issue_cert(ca_, CertSpec{.common_name = "client", .extended_key_usage = "clientAuth"});
  const TestCert self_signed =
      testing::make_self_signed(CertSpec{.common_name = "self", .extended_key_usage = "serverAuth"});
  // The pin may be the CA, an intermediate or the leaf itself, and the sent certificates may
  // arrive in any order. When the pinned certificate is present but no path from the leaf reaches
  // it, the result is the chain-building error, not kPinNotFoundText.
  const std::vector<Case> cases = {
      {"CA pinned, leaf via intermediate", ca_.pin(), leaf_, {intermediate_, ca_}, ""},
      {"CA pinned, chain sent out of order", ca_.pin(), leaf_, {ca_, intermediate_}, ""},
      {"CA pinned, end-entity repeated first", ca_.pin(), leaf_, {leaf_, intermediate_, ca_}, ""},
      {"intermediate pinned, CA not sent", intermediate_.pin(), leaf_, {intermediate_}, ""},
      {"end-entity pinned, sent alone", leaf_.pin(), leaf_, {}, ""},
      {"self-signed end-entity pinned", self_signed.pin(), self_signed, {}, ""},
      {"pinned key absent", other_ca_.pin(), leaf_, {intermediate_, ca_}, std::string(kPinNotFoundText)},
      {"pinned CA sent but leaf issued elsewhere",
       ca_.pin(),
       foreign_leaf_,
       {ca_},
       "unable to get local issuer certificate"},
      {"intermediate missing", ca_.pin(), leaf_, {ca_}, "unable to get local issuer certificate"},
      {"expired leaf", ca_.pin(), expired, {ca_}, "certificate has expired"},
      {"leaf not for servers", ca_.pin(), client_only, {ca_}, "unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateChain sent;
    for (const auto& s : c.sent) sent.push_back(s.der());
    // The sent chain holds DER copies; the leaf is passed separately, mirroring how a server
    // presents its end-entity certificate first.
    const auto result = PinVerifier(c.pin).verify_server_chain(c.leaf.der(), sent);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Weak keys and digests are refused as for any chain the library checks at
// the system's security level.
TEST_F(PinVerifierTest, WeakLeavesAreRefusedAtTheSecurityLevel) {
  // The level is read from the system configuration rather than fixed, so the expected refusals
  // follow the host's policy.
  const int level = system_security_level();
  ASSERT_GE(level, 1);
  const TestCert rsa_ca = testing::make_self_signed(CertSpec{.common_name = "rsa ca", .ca = true, .rsa_bits = 2048});
  // Builds a serverAuth leaf signed with the given digest. Per the case names, rsa_bits 0 is the
  // ECDSA case issued by ca_.
  auto leaf = [&](const TestCert& issuer, std::string digest, int rsa_bits) {
    return testing::issue_cert(issuer, CertSpec{.common_name = "controller",
                                                .extended_key_usage = "serverAuth",
                                                .digest = std::move(digest),
                                                .rsa_bits = rsa_bits});
  };
  struct Case {
    std::string name;
    TestCert issuer;
    TestCert leaf;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"RSA 2048, SHA-256", rsa_ca, leaf(rsa_ca, "sha256", 2048), ""},
      {"signed with MD5", rsa_ca, leaf(rsa_ca, "md5", 2048), "CA signature digest algorithm too weak"},
      {"signed with SHA-1", rsa_ca, leaf(rsa_ca, "sha1", 2048), "CA signature digest algorithm too weak"},
      {"ECDSA with SHA-1", ca_, leaf(ca_, "sha1", 0), "CA signature digest algorithm too weak"},
      {"RSA 512 key", ca_, leaf(ca_, "sha256", 512), "EE certificate key too weak"},
  };
  // 80 bits of security (RSA 1024) are enough only below level 2.
  if (level >= 2) cases.push_back({"RSA 1024 key", ca_, leaf(ca_, "sha256", 1024), "EE certificate key too weak"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PinVerifier verifier(c.issuer.pin());
    // Each leaf is checked with its issuer pinned, so any refusal comes from the security level
    // and not from the pin.
    const auto result = verifier.verify_server_chain(c.leaf.der(), {c.issuer.der()});
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // The level of the connection is the one applied.
    auto sent = sk_X509_new_null();
    // sk_X509_push stores the pointer without adding a reference, and sk_X509_free releases only
    // the stack, so the certificate stays owned by c.issuer.
    sk_X509_push(sent, c.issuer.x509());
    // Through the X509 overload with an explicit level 0, even MD5 and RSA-512 pass, which shows
    // the caller's level replaces the system one.
    EXPECT_TRUE(verifier.verify_server_chain(c.leaf.x509(), sent, 0)) << "at level 0";
    sk_X509_free(sent);
  }
}

// The pin trusts the CA's key: the pinned certificate's own dates and path
// length do not count; everything below it still does.
TEST_F(PinVerifierTest, ThePinnedCaKeyIsTheAnchor) {
  const CertSpec expired_ca{.common_name = "ca",
                            .ca = true,
                            .valid_from = std::chrono::hours(-48),
                            .valid_for = std::chrono::hours(24)};
  // Re-signs the CA's own key with other dates or constraints. The assertion below confirms the
  // pin depends only on the key, so these certificates all match ca_.pin().
  const TestCert ca_expired = testing::make_self_signed_with_key_of(ca_, expired_ca);
  const TestCert ca_not_yet = testing::make_self_signed_with_key_of(
      ca_, CertSpec{.common_name = "ca", .ca = true, .valid_from = std::chrono::hours(24)});
  const TestCert ca_pathlen0 =
      testing::make_self_signed_with_key_of(ca_, CertSpec{.common_name = "ca", .ca = true, .path_length = 0});
  ASSERT_EQ(ca_expired.pin(), ca_.pin());
  const TestCert direct_leaf = testing::make_server_cert(ca_);
  const TestCert expired_intermediate = testing::issue_cert(
      ca_, CertSpec{.common_name = "old intermediate", .ca = true, .valid_from = std::chrono::hours(-48),
                    .valid_for = std::chrono::hours(24)});
  const TestCert leaf_of_expired_intermediate = testing::make_server_cert(expired_intermediate);
  const TestCert limited_intermediate =
      testing::issue_cert(ca_, CertSpec{.common_name = "limited", .ca = true, .path_length = 0});
  // lower_intermediate is itself a CA under limited_intermediate, whose path length is 0. The path
  // ca_, limited, lower, leaf therefore breaks that limit.
  const TestCert lower_intermediate = testing::make_intermediate(limited_intermediate, "lower");
  const TestCert leaf_below_two = testing::make_server_cert(lower_intermediate);
  const TestCert expired_self_signed = testing::make_self_signed(CertSpec{.common_name = "self",
                                                                          .extended_key_usage = "serverAuth",
                                                                          .valid_from = std::chrono::hours(-48),
                                                                          .valid_for = std::chrono::hours(24)});
  struct Case {
    std::string name;
    std::string pin;
    TestCert leaf;
    std::vector<TestCert> sent;
    std::string error;  // empty: accepted
  };
  // Dates and path length are ignored only on the pinned certificate. An expired intermediate, a
  // path length set on an intermediate, and a pinned self-signed leaf's own expiry still fail.
  const std::vector<Case> cases = {
      {"expired pinned CA", ca_.pin(), direct_leaf, {ca_expired}, ""},
      {"expired pinned CA above an intermediate", ca_.pin(), leaf_, {intermediate_, ca_expired}, ""},
      {"pinned CA not yet valid", ca_.pin(), leaf_, {intermediate_, ca_not_yet}, ""},
      {"pinned CA with path length 0 above an intermediate", ca_.pin(), leaf_, {intermediate_, ca_pathlen0}, ""},
      {"expired intermediate", ca_.pin(), leaf_of_expired_intermediate, {expired_intermediate, ca_},
       "certificate has expired"},
      {"intermediate path length exceeded", ca_.pin(), leaf_below_two,
       {lower_intermediate, limited_intermediate, ca_}, "path length constraint exceeded"},
      {"expired pinned end-entity", expired_self_signed.pin(), expired_self_signed, {}, "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateChain sent;
    for (const auto& s : c.sent) sent.push_back(s.der());
    const auto result = PinVerifier(c.pin).verify_server_chain(c.leaf.der(), sent);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(PinVerifierTest, UnparsableCandidatesHaveNoPin) {
  Der broken = ca_.der();
  broken.resize(10);
  // A truncated certificate among the sent ones is skipped, so the pin is still found on ca_.
  EXPECT_TRUE(PinVerifier(ca_.pin()).verify_server_chain(leaf_.der(), {broken, intermediate_.der(), ca_.der()}));
  // When the leaf itself cannot be parsed, no certificate yields the pin.
  EXPECT_EQ(PinVerifier(ca_.pin()).verify_server_chain(broken, {ca_.der()}).error(), kPinNotFoundText);
}

TEST_F(PinVerifierTest, DebugForm) {
  EXPECT_EQ(PinVerifier("abc").debug_string(), "PinVerifier { pin: \"abc\", provider: \"OpenSSL default provider\" }");
}

TEST_F(PinVerifierTest, ConfigurationErrorsAreTls) {
  // A valid client identity: the leaf and intermediate chain, plus the leaf's own PKCS#8 key.
  const ClientCertificate good{{leaf_.der(), intermediate_.der()}, *read_pem_private_key(leaf_.key_pem())};
  auto with_cert = build_pinned_tls_client_config(ca_.pin(), good);
  ASSERT_TRUE(with_cert) << with_cert.error().to_string();
  EXPECT_TRUE((*with_cert)->has_client_certificate());
  EXPECT_EQ((*with_cert)->verifier().pin(), ca_.pin());

  struct Case {
    std::string name;
    ClientCertificate client;
  };
  // A key that does not match, an unparsable certificate or key, and an empty chain must each fail
  // with a WorkerError of kind Tls and a non-empty text.
  const std::vector<Case> cases = {
      {"key of another certificate", {{leaf_.der()}, *read_pem_private_key(ca_.key_pem())}},
      {"certificate does not parse", {{Der{1, 2, 3}}, good.key}},
      {"key does not parse", {{leaf_.der()}, Pkcs8Key{Der{1, 2, 3}}}},
      {"empty chain", {{}, good.key}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_pinned_tls_client_config(ca_.pin(), c.client);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), WorkerError::Kind::Tls);
    EXPECT_GT(config.error().text().size(), 0u);
  }
}

// The outcome of one client handshake. pin_failure is what pin_check_failure reports for the
// connection, and version is the negotiated protocol.
struct Handshake {
  boost::system::error_code error;
  std::string message;
  std::optional<std::string> pin_failure;
  int version = 0;
};

// Connects to 127.0.0.1:port with a context built by `config`, as the
// enrollment client and the WebSocket do.
Handshake handshake(const PinnedTlsClientConfig& config, std::uint16_t port) {
  auto native = config.new_ssl_ctx();
  EXPECT_TRUE(native) << native.error().to_string();
  // new_ssl_ctx returns an owning handle. release hands the SSL_CTX to asio::ssl::context, which
  // then owns and frees it.
  asio::ssl::context ctx(native->release());
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  stream.next_layer().connect({asio::ip::address_v4::loopback(), port});
  Handshake out;
  // The error_code overload reports a failed handshake in out.error instead of throwing, so
  // refusals can be inspected.
  stream.handshake(asio::ssl::stream_base::client, out.error);
  out.message = out.error.message();
  out.pin_failure = pin_check_failure(stream.native_handle());
  out.version = SSL_version(stream.native_handle());
  return out;
}

TEST(PinnedTlsHandshake, AcceptsChainsCarryingThePinAndRefusesOthersWithTheText) {
  testing::TestController direct;
  testing::TestController via_intermediate(testing::TestController::Options{.with_intermediate = true});
  const TestCert stranger = testing::make_ca("stranger");

  auto pinned = build_pinned_tls_client_config(direct.pin());
  ASSERT_TRUE(pinned);
  const auto ok = handshake(**pinned, direct.port());
  EXPECT_FALSE(ok.error) << ok.message;
  // The pinned configuration must negotiate TLS 1.3 against the test controller.
  EXPECT_EQ(ok.version, TLS1_3_VERSION);

  auto pinned_root = build_pinned_tls_client_config(via_intermediate.pin());
  ASSERT_TRUE(pinned_root);
  const auto through = handshake(**pinned_root, via_intermediate.port());
  EXPECT_FALSE(through.error) << through.message;

  auto wrong = build_pinned_tls_client_config(stranger.pin());
  ASSERT_TRUE(wrong);
  const auto refused = handshake(**wrong, direct.port());
  ASSERT_TRUE(refused.error);
  // The pin failure text appears in the handshake error message, and pin_check_failure returns
  // exactly kPinNotFoundText.
  EXPECT_NE(refused.message.find("SPKI pin not found in server chain"), std::string::npos) << refused.message;
  EXPECT_EQ(refused.pin_failure, std::string(kPinNotFoundText));
}

TEST(PinnedTlsHandshake, RotatedServerChainIsRefused) {
  testing::TestController controller;
  auto pinned = build_pinned_tls_client_config(controller.pin());
  ASSERT_TRUE(pinned);
  const TestCert rotated = testing::make_ca("rotated");
  // present_chain changes what the running controller serves, while the client keeps the pin it
  // was built with.
  controller.present_chain({testing::make_server_cert(rotated), rotated});
  const auto refused = handshake(**pinned, controller.port());
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.message.find("SPKI pin not found in server chain"), std::string::npos) << refused.message;

  // A chain that carries the pinned CA but whose leaf it did not issue.
  controller.present_chain({testing::make_server_cert(rotated), controller.ca()});
  const auto forged = handshake(**pinned, controller.port());
  ASSERT_TRUE(forged.error);
  // Here the pinned CA is present, so the failure is the chain-building text, reported through
  // pin_check_failure.
  EXPECT_EQ(forged.pin_failure, "unable to get local issuer certificate");
}

TEST(PinnedTlsHandshake, PresentsTheClientCertificateWhenAsked) {
  // The controller demands a client certificate. The client is issued a clientAuth certificate
  // from the controller's own CA so that the server accepts it.
  testing::TestController controller(testing::TestController::Options{.require_client_certificate = true});
  auto anonymous = build_pinned_tls_client_config(controller.pin());
  ASSERT_TRUE(anonymous);
  const TestCert client =
      testing::issue_cert(controller.ca(), CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
  auto with_cert = build_pinned_tls_client_config(
      controller.pin(), ClientCertificate{{client.der()}, *read_pem_private_key(client.key_pem())});
  ASSERT_TRUE(with_cert);

  // In TLS 1.3 the server judges the client certificate after the client's
  // handshake completed; a request shows the outcome.
  auto request_ok = [&](const PinnedTlsClientConfig& config) {
    auto native = config.new_ssl_ctx();
    asio::ssl::context ctx(native->release());
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    stream.next_layer().connect({asio::ip::address_v4::loopback(), controller.port()});
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return false;
    // Only a reply starting with an HTTP status line counts as success. Without a certificate, the
    // server refuses once it reads the request.
    const std::string request = "POST /renew HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    asio::write(stream, asio::buffer(request), ec);
    char buf[64];
    const std::size_t n = stream.read_some(asio::buffer(buf), ec);
    return !ec && std::string_view(buf, n).starts_with("HTTP/1.1 ");
  };
  EXPECT_FALSE(request_ok(**anonymous));
  EXPECT_TRUE(request_ok(**with_cert));
  const auto seen = controller.requests();
  // Only the request from the configuration with a certificate reached the controller, and it was
  // recorded as carrying a client certificate.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].client_certificate);
}

}  // namespace
}  // namespace mrvn::tls
