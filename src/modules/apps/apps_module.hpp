// The apps module: companion app containers.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::apps {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 5> kAppsCommands = {
    "cmd:app_preflight",
    "cmd:app_pull",
    "cmd:app_launch",
    "cmd:app_network_remove",
    "cmd:app_purge_data",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_apps_module();

}  // namespace mrvn::apps
