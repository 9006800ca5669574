// SPKI pins: SHA-256 of a certificate's DER SubjectPublicKeyInfo in
// URL-safe base64 without padding (43 characters).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace mrvn::tls {

/// Pins are always this long.
inline constexpr std::size_t kSpkiPinLength = 43;

/// The pin of a DER certificate; nullopt when the bytes are not exactly
/// one X.509 certificate.
std::optional<std::string> spki_pin_of_certificate(std::span<const std::uint8_t> der);

/// The pin of the first "CERTIFICATE" block of `pem`; nullopt when there
/// is none or it does not parse.
std::optional<std::string> spki_pin_of_pem(std::string_view pem);

/// The pin of a parsed certificate; nullopt when its key cannot be encoded.
std::optional<std::string> spki_pin_of_x509(X509* cert);

/// URL-safe base64 (RFC 4648 section 5) without padding.
std::string base64url_no_pad(std::span<const std::uint8_t> bytes);

/// Decodes URL-safe base64 without padding, strictly: no "=", no other
/// alphabet, no length of the form 4n+1, and no set bits beyond the encoded
/// bytes in the last character. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64url_no_pad(std::string_view text);

}  // namespace mrvn::tls
