// Token enrollment: obtains and stores the worker's identity from the
// controller with an enrollment token.
#pragma once

#include <string>

#include "lib/worker_error.hpp"

namespace mrvn::enroll {

/// Enrolls against `controller_url` with `token` and stores the identity
/// (key, certificate, controller CA, identity.json): checks the token,
/// makes a fresh RSA key and CSR, POSTs {csr, token, installation_id} to
/// "/enroll" over HTTPS pinned to the token's CA, accepts 200 or 201 whose
/// CA is the token's, and persists. Nothing is stored on failure (apart
/// from a newly created installation id). Errors: TokenMalformed, Config,
/// EnrollHttp (other statuses, with the body), IdentityStore (an unreadable
/// answer), PinVerification, the transport errors of the exchange, and the
/// store's errors.
///
/// Blocking (it runs the exchange on a private event loop): call it from a
/// coroutine through `rt::offload`.
[[nodiscard]] WorkerResult<void> enroll_with_token(const std::string& controller_url, const std::string& token);

}  // namespace mrvn::enroll
