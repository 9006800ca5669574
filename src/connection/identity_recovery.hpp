// Identity recovery between two sessions. When the controller refuses this
// worker, or no longer presents the CA that the stored identity pins, a
// replacement identity is sought without an operator: first from a token
// that the controller publishes into the local enrollment file, then (for
// a dead trust anchor only) by LAN re-enrollment with the controller found
// through directed discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/worker_config.hpp"
#include "enroll/enrollment_calls.hpp"
#include "gpu/gpu_backend.hpp"
#include "health/health_state.hpp"
#include "identity/identity_store.hpp"
#include "lib/required.hpp"
#include "lib/worker_error.hpp"
#include "runtime/clock.hpp"

namespace mrvn::connection {

/// How long directed discovery listens for the controller's answer.
inline constexpr rt::Duration kRecoveryDiscoveryWindow = std::chrono::seconds(5);

/// What the connection loop does after a recovery.
enum class RecoveryVerdict : std::uint8_t {
  /// A new identity was stored: reconnect at once.
  ReEnrolled,
  /// Nothing changed and the reason was logged: wait, then try again.
  StillDead,
  /// The controller refuses tokenless LAN enrollment: never reconnect.
  ExplicitTokenRequired,
};

/// One recovery: the configuration, the URL of the attempt that just ended
/// and the enrollment operations.
struct RecoveryRequest {
  std::shared_ptr<const config::WorkerConfig> config;
  std::string controller_url;
  enroll::EnrollmentCalls calls;
  /// The health record the recovery writes.
  Required<health::HealthState> health;
};
using RecoveryRequestPtr = std::shared_ptr<const RecoveryRequest>;

/// Whether a session error means the controller no longer presents the
/// pinned CA: a TLS error whose text names the missing pin.
bool is_dead_trust_anchor(const WorkerError& error);

/// The pin the controller no longer presents: that of the first
/// certificate of the stored CA PEM, else the stored `spki_pin`.
std::string dead_pin_of(const identity::WorkerIdentity& identity);

/// Enrolls with the token of the local enrollment file against the
/// request's URL; true once a new identity is stored. False at once
/// without a file; otherwise the health mode becomes awaiting enrollment
/// and a file that cannot be read, an empty file, a token still carrying
/// `dead_pin` or a failed enrollment give false (each logged).
[[nodiscard]] boost::asio::awaitable<bool> run_local_reenrollment(RecoveryRequestPtr request,
                                                                  std::optional<std::string> dead_pin);

/// After the controller refused the connection: local re-enrollment
/// (re-enrolled), else still dead with a warning (a file is configured) or
/// an error telling the operator to enroll again.
[[nodiscard]] boost::asio::awaitable<RecoveryVerdict> recover_refused_connection(RecoveryRequestPtr request);

/// After the controller's chain lacked the pinned CA (`error`): local
/// re-enrollment unless the published token names the dead pin, then LAN
/// re-enrollment with the controller of the request's URL when its
/// directed discovery answer names another CA and allows enrollment. A
/// refused tokenless enrollment sets the health mode to
/// "explicit_token_required" and gives ExplicitTokenRequired.
[[nodiscard]] boost::asio::awaitable<RecoveryVerdict> recover_dead_trust_anchor(RecoveryRequestPtr request,
                                                                                WorkerError error,
                                                                                identity::WorkerIdentity identity,
                                                                                gpu::GpuBackendPtr gpu);

}  // namespace mrvn::connection
