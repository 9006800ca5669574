// The apps module: companion app containers for the controller (preflight,
// image pull, launch, network removal, data purge).
#pragma once

#include <array>
#include <chrono>
#include <optional>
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

inline constexpr std::string_view kAppsDetail = "companion application containers";

struct AppsModuleOptions {
  /// Limit of each Docker call; none: the client's.
  std::optional<std::chrono::milliseconds> docker_timeout;
};

/// A new module; always available, whatever the engine runtime or the
/// Docker daemon's state. Keeps no state: each command connects to Docker
/// itself.
module::WorkerModulePtr new_apps_module(AppsModuleOptions options = {});

}  // namespace mrvn::apps
