#include "tls/pinned_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::tls {
namespace {

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct X509StackShallowFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Our failures as OpenSSL errors of a library of our own, so that the
// handshake error (and Asio's message() of it) names them.
constexpr int kReasonPinNotFound = 1;
constexpr int kReasonInvalidPinnedCa = 2;
constexpr int kReasonChainInvalid = 3;

ERR_STRING_DATA g_reasons[] = {
    {ERR_PACK(0, 0, kReasonPinNotFound), "SPKI pin not found in server chain"},
    {ERR_PACK(0, 0, kReasonInvalidPinnedCa), "invalid pinned CA"},
    {ERR_PACK(0, 0, kReasonChainInvalid), "server certificate not valid under the pinned CA"},
    {0, nullptr},
};
ERR_STRING_DATA g_lib_name[] = {
    {0, "SPKI pin verifier"},
    {0, nullptr},
};

int error_library() {
  static const int lib = [] {
    const int code = ERR_get_next_error_library();
    ERR_load_strings(code, g_reasons);
    g_lib_name[0].error = ERR_PACK(code, 0, 0);
    ERR_load_strings(code, g_lib_name);
    return code;
  }();
  return lib;
}

// The verifier owned by a context, and the failure recorded on a connection.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const PinVerifier>*>(ptr);
}
void free_failure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_verifier);
  return index;
}
int failure_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_failure);
  return index;
}

void record_failure(SSL* ssl, const std::string& text) {
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
  SSL_set_ex_data(ssl, failure_index(), new std::string(text));
}

bool same_der(X509* a, X509* b) {
  unsigned char* da = nullptr;
  unsigned char* db = nullptr;
  const int la = i2d_X509(a, &da);
  const int lb = i2d_X509(b, &db);
  const bool same = la > 0 && la == lb && std::equal(da, da + la, db);
  OPENSSL_free(da);
  OPENSSL_free(db);
  return same;
}

// Replaces OpenSSL's chain building for the handshake.
int verify_callback(X509_STORE_CTX* store_ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* verifier = ssl == nullptr ? nullptr
                                        : static_cast<std::shared_ptr<const PinVerifier>*>(
                                              SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifier_index()));
  if (verifier == nullptr || *verifier == nullptr) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
  auto checked = (*verifier)->verify_server_chain(leaf, sent, SSL_get_security_level(ssl));
  if (checked) return 1;

  record_failure(ssl, checked.error());
  const int lib = error_library();
  if (checked.error() == kPinNotFoundText) {
    ERR_raise(lib, kReasonPinNotFound);
  } else if (checked.error().starts_with("invalid pinned CA: ")) {
    ERR_raise_data(lib, kReasonInvalidPinnedCa, "%s", checked.error().c_str());
  } else {
    ERR_raise_data(lib, kReasonChainInvalid, "%s", checked.error().c_str());
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Which certificate of a chain is the trust anchor (the pinned one).
int anchor_index() {
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The pin trusts the anchor's key, not its certificate: a pinned CA above
// the end-entity that has expired (or is not yet valid) or whose path
// length is exceeded still anchors the chain. Every other check stands.
int anchor_verify_callback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  const int error = X509_STORE_CTX_get_error(ctx);
  if (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID &&
      error != X509_V_ERR_PATH_LENGTH_EXCEEDED) {
    return 0;
  }
  const auto* anchor = static_cast<X509*>(X509_STORE_CTX_get_ex_data(ctx, anchor_index()));
  X509* current = X509_STORE_CTX_get_current_cert(ctx);
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  const bool at_anchor = anchor != nullptr && current != nullptr && chain != nullptr && depth > 0 &&
                         depth == sk_X509_num(chain) - 1 && X509_cmp(current, anchor) == 0;
  return at_anchor ? 1 : 0;
}

}  // namespace

int system_security_level() {
  static const int level = [] {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    const int found = ctx ? SSL_CTX_get_security_level(ctx.get()) : 1;
    clear_openssl_errors();
    return found;
  }();
  return level;
}

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

PinVerifier::PinVerifier(std::string pin) : pin_(std::move(pin)), provider_("OpenSSL default provider") {}

std::string PinVerifier::debug_string() const {
  return "PinVerifier { pin: \"" + pin_ + "\", provider: \"" + provider_ + "\" }";
}

std::expected<void, std::string> PinVerifier::verify_server_chain(X509* end_entity, STACK_OF(X509) * intermediates,
                                                                  int security_level) const {
  if (end_entity == nullptr) return std::unexpected(std::string(kPinNotFoundText));
  // Candidates: the end-entity, then what the server sent after it (the
  // sent list may start with the end-entity itself).
  std::vector<X509*> sent;
  const int count = intermediates == nullptr ? 0 : sk_X509_num(intermediates);
  for (int i = 0; i < count; ++i) {
    X509* c = sk_X509_value(intermediates, i);
    if (i == 0 && (c == end_entity || same_der(c, end_entity))) continue;
    sent.push_back(c);
  }
  X509* anchor = nullptr;
  if (spki_pin_of_x509(end_entity) == pin_) anchor = end_entity;
  for (std::size_t i = 0; anchor == nullptr && i < sent.size(); ++i) {
    if (spki_pin_of_x509(sent[i]) == pin_) anchor = sent[i];
  }
  if (anchor == nullptr) return std::unexpected(std::string(kPinNotFoundText));

  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) {
    return std::unexpected("invalid pinned CA: " + take_openssl_errors());
  }
  std::unique_ptr<STACK_OF(X509), X509StackShallowFree> kept(sk_X509_new_null());
  for (X509* c : sent) {
    if (c != anchor && !same_der(c, anchor)) sk_X509_push(kept.get(), c);
  }
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), end_entity, kept.get()) != 1) {
    return std::unexpected("invalid pinned CA: " + take_openssl_errors());
  }
  // The anchor need not be self-signed: a pinned intermediate (or the leaf
  // itself) ends the chain.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Keys and digests as the connection's security level allows them, as
  // OpenSSL checks ordinary chains.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), security_level);
  X509_STORE_CTX_set_ex_data(ctx.get(), anchor_index(), anchor);
  X509_STORE_CTX_set_verify_cb(ctx.get(), &anchor_verify_callback);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int error = X509_STORE_CTX_get_error(ctx.get());
  clear_openssl_errors();
  return std::unexpected(std::string(X509_verify_cert_error_string(error)));
}

std::expected<void, std::string> PinVerifier::verify_server_chain(const Der& end_entity,
                                                                  const CertificateChain& intermediates) const {
  const auto parse = [](const Der& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
  };
  X509Ptr leaf = parse(end_entity);
  X509StackPtr sent(sk_X509_new_null());
  for (const auto& der : intermediates) {
    if (X509Ptr c = parse(der)) sk_X509_push(sent.get(), c.release());
  }
  clear_openssl_errors();
  if (!leaf) return std::unexpected(std::string(kPinNotFoundText));
  return verify_server_chain(leaf.get(), sent.get(), system_security_level());
}

PinnedTlsClientConfig::~PinnedTlsClientConfig() {
  X509_free(cert_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

WorkerResult<void> PinnedTlsClientConfig::apply_to(SSL_CTX* ctx) const {
  clear_openssl_errors();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(WorkerError::tls(take_openssl_errors()));
  }
  (void)error_library();
  auto* held = new std::shared_ptr<const PinVerifier>(verifier_);
  delete static_cast<std::shared_ptr<const PinVerifier>*>(SSL_CTX_get_ex_data(ctx, verifier_index()));
  if (SSL_CTX_set_ex_data(ctx, verifier_index(), held) != 1) {
    delete held;
    return std::unexpected(WorkerError::tls(take_openssl_errors()));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, nullptr);
  if (cert_ != nullptr) {
    if (SSL_CTX_use_certificate(ctx, cert_) != 1 || SSL_CTX_set1_chain(ctx, chain_) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key_) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return std::unexpected(WorkerError::tls(take_openssl_errors()));
    }
  }
  return {};
}

WorkerResult<SslCtxPtr> PinnedTlsClientConfig::new_ssl_ctx() const {
  clear_openssl_errors();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(WorkerError::tls(take_openssl_errors()));
  if (auto applied = apply_to(ctx.get()); !applied) return std::unexpected(applied.error());
  return ctx;
}

WorkerResult<PinnedTlsClientConfigPtr> build_pinned_tls_client_config(std::string pin,
                                                                      std::optional<ClientCertificate> client) {
  std::shared_ptr<PinnedTlsClientConfig> config(new PinnedTlsClientConfig());
  config->verifier_ = std::make_shared<const PinVerifier>(std::move(pin));
  if (client) {
    clear_openssl_errors();
    if (client->chain.empty()) return std::unexpected(WorkerError::tls("client certificate chain is empty"));
    config->chain_ = sk_X509_new_null();
    for (std::size_t i = 0; i < client->chain.size(); ++i) {
      const auto& der = client->chain[i];
      const unsigned char* p = der.data();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert) return std::unexpected(WorkerError::tls(take_openssl_errors()));
      if (i == 0) {
        config->cert_ = cert.release();
      } else {
        sk_X509_push(config->chain_, cert.release());
      }
    }
    const unsigned char* p = client->key.der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(client->key.der.size()));
    if (info != nullptr) {
      config->key_ = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (config->key_ == nullptr) return std::unexpected(WorkerError::tls(take_openssl_errors()));
  }
  // A trial context reports every problem of the configuration now rather
  // than at the first connection.
  auto trial = config->new_ssl_ctx();
  if (!trial) return std::unexpected(trial.error());
  return PinnedTlsClientConfigPtr(std::move(config));
}

std::optional<std::string> pin_check_failure(const SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, failure_index()));
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace mrvn::tls
