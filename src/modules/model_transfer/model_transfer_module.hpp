// The model_transfer module: status and probes of peer model transfers.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::model_transfer {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 2> kModelTransferCommands = {
    "cmd:model_transfer_status",
    "cmd:probe_model_transfer",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_model_transfer_module();

}  // namespace mrvn::model_transfer
