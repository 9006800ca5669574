// The process-wide health record shown by the health endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mrvn::health {

enum class HealthMode : std::uint8_t {
  Worker = 0,
  AwaitingEnrollment = 1,
  ExplicitTokenRequired = 2,
};

struct ProtocolMismatch {
  std::string expected_revision;
  std::string received_revision;
};

/// true: awaiting enrollment, a recorded mismatch cleared (count kept);
/// false: worker, count reset (mismatch kept).
void set_health_enrollment_mode(bool awaiting);
/// Awaiting enrollment with detail "explicit_token_required"; count reset,
/// mismatch cleared.
void set_health_explicit_token_required();
void set_ambiguous_controller_count(std::size_t count);
/// Records (or with none clears) the last protocol mismatch.
void set_protocol_mismatch(std::optional<ProtocolMismatch> mismatch);

HealthMode health_mode();
std::size_t ambiguous_controller_count();
std::optional<ProtocolMismatch> protocol_mismatch();

/// The JSON body for the current state.
std::string health_body();
/// The whole HTTP answer for the current state.
std::string health_response();

/// Back to the initial state (tests).
void reset_health_for_test();

}  // namespace mrvn::health
