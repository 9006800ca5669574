// What a process reads of the handover record ("worker-handover.json" in
// the runtime directory), and the process identity it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::handover {

inline constexpr std::string_view kHandoverRecordFile = "worker-handover.json";
/// The record's state once an old process has resumed from an aborted
/// handover.
inline constexpr std::string_view kOldResumedState = "old_resumed";

/// The members of the handover record the registration reports; each is
/// none when missing or null.
struct HandoverRecordFacts {
  std::optional<std::string> state;
  std::optional<std::string> generation;
  std::optional<std::string> token;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::uint32_t> old_pid;
  std::optional<std::uint64_t> old_start_ticks;
  std::optional<std::uint16_t> gateway_port;
  std::optional<std::uint16_t> old_gateway_port;
};

/// The record in `resolve_runtime_dir()`; none when it is missing, is not a
/// JSON object, or a member has the wrong type or is out of range.
std::optional<HandoverRecordFacts> read_handover_record_facts();

/// The start time of process `pid` in clock ticks since boot (field 22 of
/// /proc/{pid}/stat); none when it cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

/// Whether process `pid` exists and started at `start_ticks`.
bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks);

}  // namespace mrvn::handover
