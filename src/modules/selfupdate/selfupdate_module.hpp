// The selfupdate module: whether this node can update itself, and the
// commands that steer a handover to a new worker process.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "handover/replacement.hpp"
#include "handover/systemd/systemd_handover.hpp"
#include "module/worker_module.hpp"
#include "handover/handover_services.hpp"

namespace mrvn::selfupdate {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 4> kSelfupdateCommands = {
    "cmd:handover_drain",
    "cmd:handover_status",
    "cmd:handover_abort",
    "cmd:handover_abort_finalize",
};

/// What the capability and the commands read; the defaults are the running
/// process's.
struct SelfupdateModuleOptions {
  std::optional<std::string> public_key;
  std::filesystem::path marker_path;
  handover::SystemdProbeOptions systemd;
  /// How long a drain waits for the registration's own move of the record
  /// to replacement_ready.
  rt::Duration readiness_limit = handover::kReplacementReadinessLimit;
};

SelfupdateModuleOptions default_selfupdate_module_options();

/// The capability: unavailable under the process engine runtime and in a
/// build without a signing key; its detail tells whether the last update
/// is pending confirmation or was rolled back after a crash loop.
module::ModuleCapability selfupdate_capability(const SelfupdateModuleOptions& options);

/// "cmd:handover_status" (the record without its secrets, systemd's
/// readiness, the local relayed streams, lock ownership);
/// "cmd:handover_drain" and "cmd:handover_abort" at a replacement;
/// "cmd:handover_abort_finalize" at the old generation after it resumed.
/// A replacement also reports barrier failures and its completed takeover.
module::WorkerModulePtr new_selfupdate_module(handover::HandoverServices services,
                                              SelfupdateModuleOptions options = default_selfupdate_module_options());

}  // namespace mrvn::selfupdate
