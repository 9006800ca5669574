/*
 * Computes SHA-256 or SHA-1 incrementally through an OpenSSL digest context owned by a pimpl: the
 * constructor starts it, update feeds bytes, and finish_hex finalises it once, returning lowercase
 * hex.
 */
#include "modules/staging/chunked/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "lib/text.hpp"

namespace mrvn::staging {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// If the constructor throws, impl_ is already built, so Impl's destructor still frees the context.
Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr ||
      EVP_DigestInit_ex(impl_->ctx, kind == Kind::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("cannot start a digest");
  }
}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Digest::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len becomes 32 bytes for SHA-256 or 20 for SHA-1, giving 64 or 40 hex characters.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return text::hex_lower(std::span<const unsigned char>(md, len));
}

}  // namespace mrvn::staging
