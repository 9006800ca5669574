#include "main/worker_services.hpp"

#include <utility>

#include "gpu/nvml_gpu_backend.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/staging/engine/engine_end.hpp"

namespace mrvn::daemon {

connection::SessionServices WorkerServices::session_services() const {
  return connection::SessionServices{.gpu = gpu,
                                     .docker = docker,
                                     .link = controller_link,
                                     .health = health,
                                     .engine_routes = engine_routes,
                                     .engine_relay = engine_relay,
                                     .traffic_gate = traffic_gate,
                                     .modules = connection::ModuleServices{.containers = containers}};
}

WorkerServices build_worker_services() {
  WorkerServices services;
  if (auto nvml = gpu::new_nvml_gpu_backend()) {
    services.gpu = std::move(*nvml);
  } else {
    services.gpu = gpu::new_unavailable_gpu_backend("NVML init failed: " + nvml.error());
  }
  services.docker = std::make_shared<const docker::DockerConnection>(docker::connect_docker());
  services.controller_link = std::make_shared<connection::ControllerLinkTables>();
  services.health = std::make_shared<health::HealthState>();
  services.engine_routes = std::make_shared<gateway::EngineRouteTable>();
  services.engine_relay = std::make_shared<gateway::EngineRelayCounter>();
  services.traffic_gate = std::make_shared<traffic::TrafficGate>(services.engine_routes, services.engine_relay);
  services.containers = std::make_shared<docker_control::ContainerSnapshotStore>();
  // Whoever sees an engine end makes the worker forget it: its routes,
  // metrics entry and latest sample.
  engine_runtime::install_engine_end_hook(
      engine::make_engine_end_hook(services.engine_routes, monitor::forget_latest_engine_sample));
  return services;
}

}  // namespace mrvn::daemon
