// The session's sixteen command modules, in registration order.
#pragma once

#include <memory>

#include "module/worker_module.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/staging/staging_module.hpp"

namespace mrvn::connection {

/// The process-wide pieces the modules are built with (from the
/// composition root, through the session's settings).
struct ModuleServices {
  docker_control::ContainerSnapshotStorePtr containers = std::make_shared<docker_control::ContainerSnapshotStore>();
  /// The stage operations, the model target locks and the traffic gate.
  staging::StagingServicesPtr staging = staging::new_staging_services();
  /// The model transfer listener's status and connection limit.
  model_transfer::ModelTransferServices model_transfer;
  /// The registry front's switch and the Docker client the module uses.
  registry::RegistryServices registry;
};

/// A new set of the sixteen modules: discovery_relay, monitor,
/// gpu_reintegration, model_transfer, docker, hwctl, pcie, led, host,
/// model_import, registry, appcontainer, apps, selfupdate, staging, bench.
/// `docker` is what the session found of the Docker daemon (its snapshot
/// store defaults to the services' one).
module::ModuleRegistryPtr new_module_registry(const ModuleServices& services,
                                              docker_control::DockerModuleSetup docker = {});

}  // namespace mrvn::connection
