// The daemon's controller task: one session after the other, with a wait
// chosen by how each one ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/worker_config.hpp"
#include "connection/controller_session.hpp"
#include "enroll/enrollment_calls.hpp"
#include "gpu/gpu_backend.hpp"
#include "identity/identity_store.hpp"
#include "lib/worker_error.hpp"
#include "runtime/clock.hpp"

namespace mrvn::connection {

inline constexpr rt::Duration kInitialBackoff = std::chrono::seconds(1);
inline constexpr rt::Duration kBackoffCap = std::chrono::seconds(30);
inline constexpr rt::Duration kSessionConnectLimit = std::chrono::seconds(10);
inline constexpr rt::Duration kKeepalivePeriod = std::chrono::seconds(10);
inline constexpr rt::Duration kRedirectPause = std::chrono::milliseconds(250);
inline constexpr rt::Duration kLanProbeWindow = std::chrono::seconds(10);
/// The wait after an identity recovery that found no new identity.
inline constexpr rt::Duration kRecoveryBackoff = std::chrono::seconds(30);

/// The loop's reconnect state between attempts.
struct ReconnectState {
  rt::Duration backoff = kInitialBackoff;
  std::uint64_t controller_index = 0;
  std::optional<std::string> pending_redirect;
};

/// 0 to 999 ms: the wall clock's milliseconds since the epoch modulo 1000
/// (0 before the epoch).
std::chrono::milliseconds wall_clock_jitter(std::chrono::system_clock::time_point now);

/// min(2 × backoff + jitter, 30 s).
rt::Duration next_backoff(rt::Duration backoff, std::chrono::milliseconds jitter);

/// The URL of the next attempt without the LAN probe: the pending redirect
/// (consumed), the configured entry at the index, or the identity's stored
/// URL; none when the LAN must be asked.
std::optional<std::string> choose_known_url(ReconnectState& state, const config::WorkerConfig& config,
                                            const identity::WorkerIdentity& identity);

/// Before a wait: moves to the next configured controller unless a
/// redirect is pending or fewer than two are configured.
void advance_controller(ReconnectState& state, const config::WorkerConfig& config);

/// What the loop does once an outcome has set the state.
enum class AfterOutcome : std::uint8_t {
  /// Sleep for the backoff, then the next attempt.
  Wait,
  /// Pause 250 ms and connect to the pending redirect.
  FollowRedirect,
  /// Run the refused-connection recovery first.
  RecoverRefusedConnection,
};

/// How a session outcome sets the state before the wait (its fixed delay,
/// a pending redirect, the health endpoint's mismatch record), with its log
/// and systemd status.
AfterOutcome apply_session_outcome(ReconnectState& state, const SessionOutcome& outcome, std::string_view url,
                                   health::HealthState& health);

using SessionRunner = std::function<boost::asio::awaitable<SessionResult>(std::shared_ptr<const SessionSettings>)>;

/// What the loop runs with; the defaults are the daemon's.
struct ConnectionLoopOptions {
  std::filesystem::path identity_dir = identity::resolve_identity_dir();
  SessionRunner run_session = run_controller_session;
  std::function<std::chrono::milliseconds()> jitter = [] {
    return wall_clock_jitter(std::chrono::system_clock::now());
  };
  rt::Duration connect_limit = kSessionConnectLimit;
  rt::Duration keepalive = kKeepalivePeriod;
  /// Start the certificate renewal watchdog once, when the loop starts.
  bool start_renewal = true;
  /// Start the data gateway once, before the first connection (the daemon
  /// does; tests that run the loop alone do not).
  bool start_data_gateway = false;
  /// Start the model transfer listener once, right after the gateway.
  bool start_model_transfer = false;
  /// The enrollment operations of identity recovery (none: the real ones,
  /// on the services' clock).
  std::optional<enroll::EnrollmentCalls> recovery_calls;
};

/// Runs sessions until the task is dropped; completes only with the error
/// that stopped it (the identity could not be loaded). A refused
/// connection or a controller without the pinned CA goes through identity
/// recovery: a new identity reconnects at once, none waits 30 s, and a
/// controller that requires an explicit token parks the loop for good.
[[nodiscard]] boost::asio::awaitable<WorkerError> run_controller_connection_loop(
    std::shared_ptr<const config::WorkerConfig> config, SessionServices services, ConnectionLoopOptions options = {});

}  // namespace mrvn::connection
