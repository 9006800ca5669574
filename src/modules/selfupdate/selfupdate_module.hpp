// The selfupdate module: draining and handing the node over to a new
// worker process.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::selfupdate {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 4> kSelfupdateCommands = {
    "cmd:handover_drain",
    "cmd:handover_status",
    "cmd:handover_abort",
    "cmd:handover_abort_finalize",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_selfupdate_module();

}  // namespace mrvn::selfupdate
