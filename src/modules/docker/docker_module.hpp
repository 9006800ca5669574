// The docker module: engine containers, their logs, health checks and
// forwarded HTTP requests.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::docker_control {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 12> kDockerCommands = {
    "cmd:docker_launch",
    "cmd:docker_start",
    "cmd:docker_restart",
    "cmd:docker_stop",
    "cmd:docker_remove",
    "cmd:docker_inspect",
    "cmd:docker_logs",
    "cmd:docker_wait_exit",
    "cmd:log_stream_start",
    "cmd:log_stream_stop",
    "cmd:health_check",
    "cmd:http_forward",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_docker_module();

}  // namespace mrvn::docker_control
