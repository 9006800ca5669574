// The daemon's enrollment step: before the controller connection loop the
// node needs an identity on disk. Without one the worker waits for it by
// one of two roads: a token published in the self-enroll file, or LAN
// enrollment with a controller found by discovery. The health endpoint
// shows the state meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/worker_config.hpp"
#include "discovery/discovery_messages.hpp"
#include "enroll/enrollment_calls.hpp"
#include "enroll/lan_enrollment.hpp"
#include "gpu/gpu_backend.hpp"
#include "health/health_state.hpp"
#include "lib/required.hpp"
#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::daemon {

/// The first wait of both loops, and the longest.
inline constexpr rt::Duration kFirstEnrollmentWait = std::chrono::seconds(2);
inline constexpr rt::Duration kMaxEnrollmentWait = std::chrono::seconds(30);
/// How long one discovery pass listens.
inline constexpr rt::Duration kDiscoveryWindow = std::chrono::seconds(5);

/// How the step ended when it did not fail.
enum class EnrollmentEnd : std::uint8_t {
  /// The node has an identity: the daemon goes on to its connection loop.
  Enrolled,
  /// Tokenless enrollment was refused and a shutdown signal followed: the
  /// daemon ends with success.
  ShutdownRequested,
};

/// Several distinct controllers answered a broadcast and the one chosen
/// would enroll automatically.
struct AmbiguousControllers {
  std::size_t count = 0;
  friend bool operator==(const AmbiguousControllers&, const AmbiguousControllers&) = default;
};

/// The result of a broadcast pass: nothing, one controller, or ambiguity.
using BroadcastOutcome = std::variant<std::monostate, discovery::DiscoveredController, AmbiguousControllers>;

/// Picks from the distinct answers of a broadcast pass (in order of first
/// arrival): the first whose enrollment is not disabled, nothing when there
/// is none; ambiguous with the number of answers (disabled ones included)
/// when there are 2 or more and the pick enrolls automatically.
[[nodiscard]] BroadcastOutcome choose_broadcast_answer(const std::vector<discovery::DiscoveredController>& answers);

/// One broadcast discovery pass (`window` long) decided as above.
[[nodiscard]] boost::asio::awaitable<BroadcastOutcome> discover_controllers_by_broadcast(
    rt::ClockPtr clock, std::string cluster, std::uint16_t discovery_port, rt::Duration window);

/// The operations the step relies on; tests replace them.
struct EnrollmentServices : enroll::EnrollmentCalls {
  /// Services that write the health record `h`.
  explicit EnrollmentServices(Required<health::HealthState> h) : health(std::move(h)) {}

  /// Broadcast discovery with (cluster, discovery port, window).
  std::function<boost::asio::awaitable<BroadcastOutcome>(std::string, std::uint16_t, rt::Duration)>
      discover_by_broadcast;
  /// The clock of the step's waits between attempts (required).
  rt::ClockPtr clock;
  /// Completes on SIGTERM or SIGINT.
  std::function<boost::asio::awaitable<void>()> wait_for_shutdown;
  /// The health record the step writes (the process's, from the
  /// composition root).
  Required<health::HealthState> health;
};

/// The real operations (token enrollment runs on the blocking pool),
/// discovery and the waits on `clock`, writing `health`.
EnrollmentServices default_enrollment_services(rt::ClockPtr clock, Required<health::HealthState> health);

/// Step 11 of the daemon. Returns at once when the identity of
/// `resolve_identity_dir()` loads, and the load error when it is anything
/// but NotEnrolled. Otherwise marks the health state as awaiting
/// enrollment and, by configuration: the self-enroll loop against the first
/// controller URL (a Config error without one), the LAN loop with directed
/// discovery when controller URLs are set, the LAN loop with broadcast
/// discovery when discovery is enabled, else a Config error. Both loops
/// retry without bound; waits run on `services.clock`. The LAN
/// enrollment tells the controller the host name of the host facts
/// (`backend` gives their GPU vendor and driver) and "{gpu_count} GPU(s)".
[[nodiscard]] boost::asio::awaitable<WorkerResult<EnrollmentEnd>> ensure_enrolled(
    config::WorkerConfig config, std::uint32_t gpu_count, gpu::GpuBackendPtr backend,
    EnrollmentServices services);

}  // namespace mrvn::daemon
