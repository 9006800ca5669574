// Key pairs and certificate signing requests (PKCS#10) for enrollment,
// renewal and the data gateway's certificate.
#pragma once

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "lib/worker_error.hpp"

namespace mrvn::tls {

/// The CommonName of every request: nothing worker-specific goes into the
/// subject; the controller decides the certificate's names.
inline constexpr std::string_view kCsrCommonName = "gpu-morvane-worker";

/// A new private key (PEM "PRIVATE KEY", PKCS#8) and its request (PEM
/// "CERTIFICATE REQUEST").
struct KeyAndCsr {
  std::string key_pem;
  std::string csr_pem;
};

/// An RSA 2048-bit key (exponent 65537) from the system's random source
/// and its request signed with sha256WithRSAEncryption. CertKeyGeneration:
/// "keypair: ...", "csr params: ..." or "csr sign: ...".
[[nodiscard]] WorkerResult<KeyAndCsr> generate_key_and_csr();

/// The request for the key of the first PEM block of `key_pem`, whatever
/// its label, which must be PKCS#8 of an accepted type: Ed25519, ECDSA on
/// P-256, P-384 or P-521 (signed with SHA-256, -384, -512) or RSA
/// (sha256WithRSAEncryption). CertKeyGeneration: "load key: PEM error:
/// missing BEGIN tag" (or "missing END tag", "missing data", "invalid
/// base64 data"), "load key: Could not parse key pair", then the failures
/// of `build_csr`.
[[nodiscard]] WorkerResult<std::string> build_csr_from_key_pem(std::string_view key_pem);

/// The PEM request for `key`: version 0, subject CN=kCsrCommonName, the
/// key's SubjectPublicKeyInfo, no attributes, signed by the key.
/// CertKeyGeneration: "csr params: ..." or "csr sign: ...".
[[nodiscard]] WorkerResult<std::string> build_csr(EVP_PKEY* key);

}  // namespace mrvn::tls
