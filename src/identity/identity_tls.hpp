// The client TLS configuration of the stored identity, for every mutual-TLS
// connection to the controller.
#pragma once

#include "identity/identity_store.hpp"
#include "lib/worker_error.hpp"
#include "tls/pinned_tls.hpp"

namespace mrvn::identity {

/// Pinned to the SPKI of the first certificate of the stored CA, presenting
/// the stored certificate chain and PKCS#8 key. IdentityStore "persisted CA
/// has no SPKI" or "persisted key not PKCS#8"; otherwise the errors of
/// `tls::build_pinned_tls_client_config`.
[[nodiscard]] WorkerResult<tls::PinnedTlsClientConfigPtr> identity_tls_config(const WorkerIdentity& identity);

}  // namespace mrvn::identity
