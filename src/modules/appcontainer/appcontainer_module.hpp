// The appcontainer module: the worker's own app container kept in line with
// the node manifest.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::appcontainer {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 3> kAppcontainerCommands = {
    "cmd:host_apply",
    "cmd:host_update",
    "cmd:host_manifest",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_appcontainer_module();

}  // namespace mrvn::appcontainer
