// The runtime object of one launch, chosen by MRVN_ENGINE_RUNTIME.
#pragma once

#include <expected>
#include <string>

#include "modules/staging/runtime/engine_runtime.hpp"
#include "modules/staging/runtime/process_workloads.hpp"

namespace mrvn::staging::engine {

/// Process runtime: a `ProcessEngineRuntime` holding MRVN_PROCESS_ENGINE_COMMAND
/// as read, or "MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"
/// when it is unset or blank. Docker runtime: a `DockerEngineRuntime` over a
/// client made from the environment (the daemon is not contacted), or
/// "docker socket unavailable: {}". Engines are kept in `engines` and claim
/// their GPUs in its registry.
[[nodiscard]] std::expected<staging::runtime::EngineRuntimePtr, std::string> select_engine_runtime(
    const staging::runtime::ProcessEnginesPtr& engines);

}  // namespace mrvn::staging::engine
