#include "connection/module_registry.hpp"

#include <array>
#include <memory>

#include "modules/discovery_relay/discovery_relay.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "modules/host/host_module.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/staging/staging_module.hpp"

namespace mrvn::connection {
namespace {

using Commands = std::string_view;

constexpr std::array<Commands, 3> kGpuReintegration = {"cmd:gpu_torture_start", "cmd:gpu_torture_cancel",
                                                       "cmd:gpu_burn_in"};
constexpr std::array<Commands, 2> kModelTransfer = {"cmd:model_transfer_status", "cmd:probe_model_transfer"};
constexpr std::array<Commands, 12> kDocker = {
    "cmd:docker_launch",  "cmd:docker_start",      "cmd:docker_restart",    "cmd:docker_stop",
    "cmd:docker_remove",  "cmd:docker_inspect",    "cmd:docker_logs",       "cmd:docker_wait_exit",
    "cmd:log_stream_start", "cmd:log_stream_stop", "cmd:health_check",      "cmd:http_forward"};
constexpr std::array<Commands, 2> kLed = {"cmd:host_led", "cmd:host_led_refresh"};
constexpr std::array<Commands, 4> kModelImport = {"cmd:probe_model_folder", "cmd:import_model_folder",
                                                  "cmd:delete_model_folder_units", "cmd:cancel_model_import"};
constexpr std::array<Commands, 2> kRegistry = {"cmd:registry_config", "cmd:stage_engine_image"};
constexpr std::array<Commands, 3> kAppContainer = {"cmd:host_apply", "cmd:host_update", "cmd:host_manifest"};
constexpr std::array<Commands, 5> kApps = {"cmd:app_preflight", "cmd:app_pull", "cmd:app_launch",
                                           "cmd:app_network_remove", "cmd:app_purge_data"};
constexpr std::array<Commands, 4> kSelfUpdate = {"cmd:handover_drain", "cmd:handover_status", "cmd:handover_abort",
                                                 "cmd:handover_abort_finalize"};
constexpr std::array<Commands, 3> kBench = {"cmd:run_benchmark", "cmd:cancel_benchmark",
                                            "cmd:cancel_benchmark_session"};

}  // namespace

GpuReintegrationModule::GpuReintegrationModule() : PlaceholderModule("gpu_reintegration", kGpuReintegration) {}
ModelTransferModule::ModelTransferModule() : PlaceholderModule("model_transfer", kModelTransfer) {}
DockerModule::DockerModule() : PlaceholderModule("docker", kDocker) {}
LedModule::LedModule() : PlaceholderModule("led", kLed) {}
ModelImportModule::ModelImportModule() : PlaceholderModule("model_import", kModelImport) {}
RegistryModule::RegistryModule() : PlaceholderModule("registry", kRegistry) {}
AppContainerModule::AppContainerModule() : PlaceholderModule("appcontainer", kAppContainer) {}
AppsModule::AppsModule() : PlaceholderModule("apps", kApps) {}
SelfUpdateModule::SelfUpdateModule() : PlaceholderModule("selfupdate", kSelfUpdate) {}
BenchModule::BenchModule() : PlaceholderModule("bench", kBench) {}

module::ModuleRegistryPtr new_module_registry() {
  auto registry = std::make_shared<module::ModuleRegistry>();
  registry->reserve(16);
  registry->push_back(discovery_relay::new_discovery_relay_module());
  registry->push_back(monitor::new_monitor_module());
  registry->push_back(gpu_reintegration::new_gpu_reintegration_module());
  registry->push_back(std::make_shared<ModelTransferModule>());
  registry->push_back(std::make_shared<DockerModule>());
  registry->push_back(hwctl::new_hwctl_module());
  registry->push_back(pcie::new_pcie_module());
  registry->push_back(std::make_shared<LedModule>());
  registry->push_back(host::new_host_module());
  registry->push_back(std::make_shared<ModelImportModule>());
  registry->push_back(std::make_shared<RegistryModule>());
  registry->push_back(std::make_shared<AppContainerModule>());
  registry->push_back(std::make_shared<AppsModule>());
  registry->push_back(std::make_shared<SelfUpdateModule>());
  registry->push_back(staging::new_staging_module());
  registry->push_back(std::make_shared<BenchModule>());
  return registry;
}

}  // namespace mrvn::connection
