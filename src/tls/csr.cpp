#include "tls/csr.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/pem.hpp"

namespace mrvn::tls {
namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// The digest of the request signature; `ok` false for a key type that is
// not accepted.
const EVP_MD* signature_digest(EVP_PKEY* key, bool& ok) {
  ok = true;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_ED25519:
      return nullptr;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
        if (std::strcmp(group, "prime256v1") == 0) return EVP_sha256();
        if (std::strcmp(group, "secp384r1") == 0) return EVP_sha384();
        if (std::strcmp(group, "secp521r1") == 0) return EVP_sha512();
      }
      break;
    }
    default:
      break;
  }
  ok = false;
  return nullptr;
}

WorkerResult<std::string> load_error(std::string text) {
  return std::unexpected(WorkerError::cert_key_generation("load key: " + std::move(text)));
}

}  // namespace

WorkerResult<std::string> build_csr(EVP_PKEY* key) {
  clear_openssl_errors();
  bool accepted = false;
  const EVP_MD* md = signature_digest(key, accepted);
  if (!accepted) return std::unexpected(WorkerError::cert_key_generation("csr params: unsupported key type"));

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  X509_NAME* name = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 || name == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCsrCommonName.data()),
                                 static_cast<int>(kCsrCommonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return std::unexpected(WorkerError::cert_key_generation("csr params: " + take_openssl_errors()));
  }
  if (X509_REQ_sign(req.get(), key, md) <= 0) {
    return std::unexpected(WorkerError::cert_key_generation("csr sign: " + take_openssl_errors()));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return std::unexpected(WorkerError::cert_key_generation("csr sign: " + take_openssl_errors()));
  }
  return bio_text(bio.get());
}

WorkerResult<KeyAndCsr> generate_key_and_csr() {
  clear_openssl_errors();
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  if (!key) return std::unexpected(WorkerError::cert_key_generation("keypair: " + take_openssl_errors()));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(WorkerError::cert_key_generation("keypair: " + take_openssl_errors()));
  }
  auto csr = build_csr(key.get());
  if (!csr) return std::unexpected(csr.error());
  return KeyAndCsr{bio_text(bio.get()), std::move(*csr)};
}

WorkerResult<std::string> build_csr_from_key_pem(std::string_view key_pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::size_t begin = key_pem.find(kBegin);
  if (begin == std::string_view::npos) return load_error("PEM error: missing BEGIN tag");
  const std::size_t label_start = begin + kBegin.size();
  const std::size_t label_end = key_pem.find(kDashes, label_start);
  const std::size_t line_end = key_pem.find('\n', label_start);
  if (label_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < label_end)) {
    return load_error("PEM error: missing BEGIN tag");
  }
  const std::string end_marker =
      "-----END " + std::string(key_pem.substr(label_start, label_end - label_start)) + "-----";
  const std::size_t body_start = label_end + kDashes.size();
  const std::size_t end = key_pem.find(end_marker, body_start);
  if (end == std::string_view::npos) return load_error("PEM error: missing END tag");

  std::string body;
  for (const char c : key_pem.substr(body_start, end - body_start)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
  }
  if (body.empty()) return load_error("PEM error: missing data");
  auto der = decode_base64_strict(body);
  if (!der) return load_error("PEM error: invalid base64 data");

  clear_openssl_errors();
  const unsigned char* p = der->data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  EvpPkeyPtr key;
  if (info != nullptr) {
    if (p == der->data() + der->size()) key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  bool accepted = false;
  if (key) (void)signature_digest(key.get(), accepted);
  if (!key || !accepted) {
    clear_openssl_errors();
    return load_error("Could not parse key pair");
  }
  return build_csr(key.get());
}

}  // namespace mrvn::tls
