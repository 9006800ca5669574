// The "cmd:docker_" commands on engines run as host process groups: the
// docker module's `ProcessWorkloads` over the process runtime's workload
// table and supervision.
#pragma once

#include "modules/docker/docker_module.hpp"
#include "modules/staging/runtime/process_workloads.hpp"

namespace mrvn::docker {

/// Launches read MRVN_PROCESS_ENGINE_COMMAND and MRVN_ENGINE_IMAGE_DIGEST
/// when they run; the workloads are those of `engines`.
ProcessWorkloadsPtr new_process_workloads(staging::runtime::ProcessEnginesPtr engines);

}  // namespace mrvn::docker
