// The handover record ("worker-handover.json" in the runtime directory):
// its format, its state machine and the liveness of the processes it names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "handover/handover_error.hpp"
#include "handover/handover_state.hpp"
#include "json/value.hpp"

namespace mrvn::handover {

inline constexpr std::string_view kHandoverRecordFile = "worker-handover.json";
inline constexpr std::string_view kHandoverClaimFile = "worker-handover.claim";
inline constexpr std::string_view kHandoverStateLockFile = "worker-handover.state.lock";

/// How long a prepared record stays fresh.
inline constexpr std::int64_t kHandoverRecordLifetimeMs = 600000;

struct HandoverRecord {
  std::string generation;
  std::string token;
  std::string expected_artifact_sha256;
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint16_t gateway_port = 0;
  std::uint16_t old_gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  HandoverState state = HandoverState::Prepared;

  friend bool operator==(const HandoverRecord&, const HandoverRecord&) = default;
};

/// Compact JSON, members in the record's order; an absent replacement pid
/// or start ticks is written as null. Fails only on text that is not UTF-8.
[[nodiscard]] json::Result<std::string> encode_handover_record(const HandoverRecord& record);

/// Every member is required except the replacement pid and start ticks
/// (absent or null: none); unknown members are ignored; a member given
/// twice, a wrong type, an integer out of its range or an unknown state is
/// an error.
[[nodiscard]] json::Result<HandoverRecord> decode_handover_record(std::string_view bytes);

/// Whether the state machine allows `from` -> `to`.
bool handover_transition_allowed(HandoverState from, HandoverState to);

/// Moves the record to `target`, or State "handover state {} cannot
/// transition to {}" with the record unchanged.
[[nodiscard]] std::expected<void, HandoverError> transition_handover_state(HandoverRecord& record,
                                                                           HandoverState target);

/// Whether the record still belongs to a running handover: not terminal,
/// not a prepared record past its expiry, and one of its processes alive.
bool handover_record_is_live(const HandoverRecord& record, std::int64_t now_ms);

}  // namespace mrvn::handover
