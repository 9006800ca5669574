// The health record shown by the health endpoint.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

/// The health record shown by the health endpoint. One per process, owned
/// by the composition root; enrollment, identity recovery and the
/// connection loop write it. Thread-safe.
class HealthState {
 public:
  /// true: awaiting enrollment, a recorded mismatch cleared (count kept);
  /// false: worker, count reset (mismatch kept).
  void set_enrollment_mode(bool awaiting);
  /// Awaiting enrollment with detail "explicit_token_required"; count reset,
  /// mismatch cleared.
  void set_explicit_token_required();
  void set_ambiguous_controller_count(std::size_t count);
  /// Records (or with none clears) the last protocol mismatch.
  void set_protocol_mismatch(std::optional<ProtocolMismatch> mismatch);

  HealthMode mode() const;
  std::size_t ambiguous_controller_count() const;
  std::optional<ProtocolMismatch> protocol_mismatch() const;
  /// The JSON body for the current state.
  std::string body() const;
  /// The whole HTTP answer for the current state.
  std::string response() const;

 private:
  std::atomic<std::uint8_t> mode_{0};
  std::atomic<std::size_t> ambiguous_{0};
  mutable std::mutex mutex_;
  std::optional<ProtocolMismatch> mismatch_;
};

using HealthStatePtr = std::shared_ptr<HealthState>;

}  // namespace mrvn::health
