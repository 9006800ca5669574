#include "main/worker_services.hpp"

#include <utility>

#include "gpu/nvml_gpu_backend.hpp"

namespace mrvn::daemon {

connection::SessionServices WorkerServices::session_services() const {
  return connection::SessionServices{.gpu = gpu, .docker = docker, .link = controller_link, .health = health};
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
  return services;
}

}  // namespace mrvn::daemon
