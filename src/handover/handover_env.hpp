// The handover environment of a replacement process and the runtime
// directory that holds the handover files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mrvn::handover {

struct HandoverEnv {
  std::string generation;
  std::string token;
  std::uint16_t gateway_port = 0;
  std::uint32_t old_pid = 0;
};

/// The handover environment of this process, or none when any of
/// MRVN_HANDOVER_GENERATION, MRVN_HANDOVER_TOKEN (trimmed, not empty),
/// MRVN_HANDOVER_GATEWAY_PORT (non-zero u16) and MRVN_HANDOVER_OLD_PID
/// (non-zero u32; both decimal, not trimmed) is missing or invalid.
std::optional<HandoverEnv> read_handover_env();

/// This process's handover environment until the takeover has completed.
std::optional<HandoverEnv> active_handover_env();

/// Set once by the replacement takeover when the handover record is
/// complete.
void set_replacement_handover_completed();
bool replacement_handover_completed();

/// MRVN_RUNTIME_DIR when set and not empty, else "/run/gpu-morvane".
std::filesystem::path resolve_runtime_dir();

}  // namespace mrvn::handover
