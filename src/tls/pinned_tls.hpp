// Trusting the controller by exactly one key: the SPKI pin of its CA.
//
// One `PinnedTlsClientConfig` configures any OpenSSL client context, so the
// same object serves the enrollment HTTPS client and the controller
// WebSocket:
//
//   auto config = tls::build_pinned_tls_client_config(pin, client);
//   auto ctx = (*config)->new_ssl_ctx();                 // SSL_CTX owned by us
//   boost::asio::ssl::context asio_ctx(ctx->release());  // Asio takes ownership
//
// A handshake with a server whose chain lacks the pinned key fails with an
// OpenSSL error whose text (and so the Asio error's message()) contains
// "SPKI pin not found in server chain".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "lib/worker_error.hpp"
#include "tls/pem.hpp"

// OpenSSL's certificate stack, declared at global scope.
struct stack_st_X509;

namespace mrvn::tls {

/// The failure text of a chain without the pinned key.
inline constexpr std::string_view kPinNotFoundText = "SPKI pin not found in server chain";

/// An owned SSL_CTX.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

/// The server-certificate check of every controller connection: a chain is
/// accepted only when it carries the pinned key (leaf, intermediate or CA,
/// under any name) and the leaf verifies up to the certificate carrying it.
/// Handshake signatures and signature schemes are OpenSSL's standard ones;
/// no raw public keys, no root hint subjects. Immutable; shared.
class PinVerifier {
 public:
  explicit PinVerifier(std::string pin);

  const std::string& pin() const { return pin_; }
  /// The cryptographic provider whose algorithms verify signatures.
  const std::string& provider() const { return provider_; }

  /// Verifies a server chain: `end_entity` and the intermediates in the
  /// order the server sent them (the end-entity itself may come first
  /// again). Steps: the first candidate (end-entity, then intermediates)
  /// whose pin is `pin()` becomes the only trust anchor; the end-entity is
  /// verified up to it through the other intermediates, at the current time,
  /// for TLS server use, with the keys and signature digests the
  /// `security_level` allows; the server name is not compared. The pinned
  /// key is what is trusted: a pinned CA above the end-entity is not held to
  /// its own validity dates or path length. The error is the failure text:
  /// kPinNotFoundText, "invalid pinned CA: {library text}" or the X.509
  /// verification error's text.
  [[nodiscard]] std::expected<void, std::string> verify_server_chain(X509* end_entity,
                                                                     STACK_OF(X509) * intermediates,
                                                                     int security_level) const;
  /// The same on DER certificates at the system's default security level; a
  /// certificate that does not parse counts as a candidate without a pin
  /// (an unparsable end-entity fails).
  [[nodiscard]] std::expected<void, std::string> verify_server_chain(const Der& end_entity,
                                                                     const CertificateChain& intermediates) const;

  /// `PinVerifier { pin: "...", provider: "..." }`.
  std::string debug_string() const;

 private:
  std::string pin_;
  std::string provider_;
};

/// A client certificate chain (end-entity first) and its PKCS#8 key.
struct ClientCertificate {
  CertificateChain chain;
  Pkcs8Key key;
};

/// A client TLS configuration: TLS 1.3 and 1.2, OpenSSL's default cipher
/// suites and groups, `PinVerifier` as the only server check, optionally a
/// client certificate, no ALPN. Immutable; shared by every connection that
/// uses it.
class PinnedTlsClientConfig {
 public:
  ~PinnedTlsClientConfig();
  PinnedTlsClientConfig(const PinnedTlsClientConfig&) = delete;
  PinnedTlsClientConfig& operator=(const PinnedTlsClientConfig&) = delete;

  const PinVerifier& verifier() const { return *verifier_; }
  bool has_client_certificate() const { return cert_ != nullptr; }

  /// Configures a client context (protocol range, verification, client
  /// certificate and key). The context keeps a reference to the verifier.
  /// Error: Tls with the library's text.
  [[nodiscard]] WorkerResult<void> apply_to(SSL_CTX* ctx) const;

  /// A new client context configured by `apply_to`.
  [[nodiscard]] WorkerResult<SslCtxPtr> new_ssl_ctx() const;

 private:
  friend WorkerResult<std::shared_ptr<const PinnedTlsClientConfig>> build_pinned_tls_client_config(
      std::string pin, std::optional<ClientCertificate> client);
  PinnedTlsClientConfig() = default;

  std::shared_ptr<const PinVerifier> verifier_;
  X509* cert_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

using PinnedTlsClientConfigPtr = std::shared_ptr<const PinnedTlsClientConfig>;

/// Builds the configuration for `pin`, with or without a client
/// certificate. Error: Tls with the library's text (a certificate or key
/// that does not parse, a key that does not match the certificate, an
/// empty chain).
[[nodiscard]] WorkerResult<PinnedTlsClientConfigPtr> build_pinned_tls_client_config(
    std::string pin, std::optional<ClientCertificate> client = std::nullopt);

/// The security level of a new client context: the system's default
/// (OpenSSL's configuration).
int system_security_level();

/// The failure the pin check recorded on a connection whose handshake
/// failed in it (kPinNotFoundText, "invalid pinned CA: ..." or the X.509
/// verification error's text); nullopt otherwise.
std::optional<std::string> pin_check_failure(const SSL* ssl);

}  // namespace mrvn::tls
