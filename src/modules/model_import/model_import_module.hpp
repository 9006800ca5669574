// The model_import module: operator-provided model folders made cached
// models.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::model_import {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 4> kModelImportCommands = {
    "cmd:probe_model_folder",
    "cmd:import_model_folder",
    "cmd:delete_model_folder_units",
    "cmd:cancel_model_import",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_model_import_module();

}  // namespace mrvn::model_import
