/*
 * Builds the mutual-TLS client configuration from a loaded identity: a pin taken from the CA text,
 * plus the certificate chain and private key read from their PEM texts.
 */
#include "identity/identity_tls.hpp"

#include <utility>

#include "tls/pem.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::identity {

WorkerResult<tls::PinnedTlsClientConfigPtr> identity_tls_config(const WorkerIdentity& identity) {
  // The pin is computed from the stored CA text, not taken from identity.meta.spki_pin.
  auto pin = tls::spki_pin_of_pem(identity.ca_pem);
  if (!pin) return std::unexpected(WorkerError::identity_store("persisted CA has no SPKI"));
  tls::CertificateChain chain = tls::read_pem_certificate_chain(identity.cert_pem);
  auto key = tls::read_pem_private_key(identity.key_pem);
  if (!key) return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
  return tls::build_pinned_tls_client_config(std::move(*pin),
                                             tls::ClientCertificate{std::move(chain), std::move(*key)});
}

}  // namespace mrvn::identity
