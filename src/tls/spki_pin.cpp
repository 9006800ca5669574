/*
 * Computes SPKI pins. The PEM and DER entry points parse a certificate and pass it to
 * spki_pin_of_x509, which re-encodes the SubjectPublicKeyInfo as DER, hashes it with SHA-256 and
 * writes the digest in unpadded URL-safe base64. The strict decoder accepts only text that this
 * encoder could have produced.
 */
#include "tls/spki_pin.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "tls/pem.hpp"
#include "tls/openssl_ptr.hpp"

namespace mrvn::tls {

std::string base64url_no_pad(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // For a 32-byte digest, 10 full groups give 40 characters and the 2 leftover bytes give 3 more,
  // 43 in all, which is exactly what (32*4+2)/3 reserves.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64url_no_pad(std::string_view text) {
  // A lone trailing character carries only 6 bits, too few for a byte, so the encoder never
  // produces a length of the form 4n+1.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left over are the unused low bits of the last character.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<std::string> spki_pin_of_x509(X509* cert) {
  unsigned char* spki = nullptr;
  // With a null output pointer, i2d allocates the buffer itself; `owned` frees it with
  // OPENSSL_free on every return path.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  if (len <= 0) return std::nullopt;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(spki, [](unsigned char* p) { OPENSSL_free(p); });
  std::array<std::uint8_t, 32> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(spki, static_cast<std::size_t>(len), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len != digest.size()) {
    return std::nullopt;
  }
  return base64url_no_pad(digest);
}

std::optional<std::string> spki_pin_of_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate also fail the check. Clearing OpenSSL's error queue stops
  // this parse failure from showing up in later error reports.
  if (!cert || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return spki_pin_of_x509(cert.get());
}

std::optional<std::string> spki_pin_of_pem(std::string_view pem) {
  const auto chain = read_pem_certificate_chain(pem);
  if (chain.empty()) return std::nullopt;
  return spki_pin_of_certificate(chain.front());
}

}  // namespace mrvn::tls
