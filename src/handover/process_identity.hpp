// A process named by its pid and start time, so that a reused pid never
// matches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "handover/handover_error.hpp"

namespace mrvn::handover {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

/// The start time (field 22, clock ticks since boot) of a /proc/{pid}/stat
/// line: the 20th blank-separated item after the last ") ", as an unsigned
/// 64-bit number; none when the line does not hold one.
std::optional<std::uint64_t> parse_process_start_ticks(std::string_view stat_line);

/// The start ticks of process `pid`; none when they cannot be read.
std::optional<std::uint64_t> read_process_start_ticks(std::uint32_t pid);

/// False when `start_ticks` is 0 or the process's ticks cannot be read,
/// else whether they are equal.
bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks);

/// The start ticks of this process, or State "read current worker process
/// identity from /proc".
[[nodiscard]] std::expected<std::uint64_t, HandoverError> current_process_identity();

}  // namespace mrvn::handover
