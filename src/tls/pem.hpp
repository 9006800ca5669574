// Reading PEM text: blocks by label, certificate chains, PKCS#8 keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mrvn::tls {

/// DER bytes.
using Der = std::vector<std::uint8_t>;

/// A certificate chain, end-entity first, as DER certificates.
using CertificateChain = std::vector<Der>;

/// A PKCS#8 private key in DER.
struct Pkcs8Key {
  Der der;
  friend bool operator==(const Pkcs8Key&, const Pkcs8Key&) = default;
};

/// The DER contents of every block "-----BEGIN {label}-----" ...
/// "-----END {label}-----" of `text`, in order. White space (any Unicode
/// white space) inside a block is ignored; a block that is not strict
/// standard base64 is skipped; a begin marker without an end marker ends
/// the reading. Never fails.
std::vector<Der> read_pem_blocks(std::string_view text, std::string_view label);

/// Every "CERTIFICATE" block (possibly none).
CertificateChain read_pem_certificate_chain(std::string_view text);

/// The first "PRIVATE KEY" block; other key labels are not recognised.
std::optional<Pkcs8Key> read_pem_private_key(std::string_view text);

/// Strict standard base64 (RFC 4648 section 4): "=" padding required,
/// unused trailing bits zero. nullopt for anything else.
std::optional<Der> decode_base64_strict(std::string_view text);

}  // namespace mrvn::tls
