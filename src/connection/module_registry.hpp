// The session's sixteen command modules, in registration order.
#pragma once

#include "module/worker_module.hpp"

namespace mrvn::connection {

/// A new set of the sixteen modules: discovery_relay, monitor,
/// gpu_reintegration, model_transfer, docker, hwctl, pcie, led, host,
/// model_import, registry, appcontainer, apps, selfupdate, staging, bench.
module::ModuleRegistryPtr new_module_registry();

}  // namespace mrvn::connection
