// The registry module: the image registry's settings and engine images
// staged from it.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::registry {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 2> kRegistryCommands = {
    "cmd:registry_config",
    "cmd:stage_engine_image",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_registry_module();

}  // namespace mrvn::registry
