/*
 * Builds a session's sixteen command modules and the service sets they share.
 * `new_module_services_around` creates one set of process-wide objects around a given staging and
 * handover set, and `new_standalone_module_services` builds that set with standalone staging and
 * handover parts. `new_module_registry` then passes pieces of one set to each module's factory in
 * a fixed order. The bench module is wired to the staging module built just before it, and its
 * engine is chosen when the pipeline asks for one.
 */
#include "connection/module_registry.hpp"

#include <memory>
#include <utility>

#include "modules/appcontainer/appcontainer_module.hpp"
#include "modules/apps/apps_module.hpp"
#include "config/engine_runtime_kind.hpp"
#include "handover/release_key.hpp"
#include "modules/bench/bench_module.hpp"
#include "modules/discovery_relay/discovery_relay.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "modules/host/host_module.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/led/led_module.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/selfupdate/selfupdate_module.hpp"
#include "modules/staging/staging_module.hpp"

namespace mrvn::connection {

namespace {

/// The bench module of a session: its engine launched through `staging`'s
/// own "cmd:launch_recipe" handler.
bench::BenchModuleSetup bench_setup(const ModuleServices& services, gpu::GpuBackendPtr gpu,
                                    module::WorkerModulePtr staging) {
  // Bench launches go through the staging module's own "cmd:launch_recipe" handler, so a
  // benchmark's engine starts exactly like a staged recipe. The lambda captures the staging
  // module's shared pointer, which keeps it alive as long as the pipeline.
  auto pipeline = std::make_shared<bench::BenchPipelineServices>();
  pipeline->gpu = std::move(gpu);
  pipeline->launch = [staging](json::Value payload, module::ModuleContextPtr ctx) {
    return staging->handle("cmd:launch_recipe", std::move(payload), std::move(ctx));
  };
  // The runtime kind is checked on each call rather than once here, so every engine request picks
  // the process or Docker engine by the kind in effect at that moment. Only shared handles are
  // captured, not `services` itself.
  pipeline->engine = [engines = services.staging->process_engines.shared(), docker = services.registry.docker,
                      clock = services.clock.shared()] {
    if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
      return bench::process_bench_engine(engines, clock);
    }
    return bench::docker_bench_engine(docker, clock);
  };
  return bench::BenchModuleSetup{.signing_key = handover::embedded_update_public_key(),
                                 .busy_gpus = services.bench_gpus,
                                 .pipeline = std::move(pipeline),
                                 .clock = services.clock};
}

}  // namespace

module::ModuleRegistryPtr new_module_registry(const ModuleServices& services, gpu::GpuBackendPtr gpu,
                                              docker::DockerModuleSetup docker) {
  // Each field the caller left empty falls back to the services' shared object, so a caller's own
  // value always takes precedence.
  if (!docker.containers) docker.containers = services.containers;
  if (!docker.process_workloads) docker.process_workloads = services.process_workloads;
  if (!docker.forget_engine_sample) {
    // Captures the shared engine samples so a removed workload's last sample is dropped from the
    // same store the monitor reads.
    docker.forget_engine_sample = [samples = services.engine_samples.shared()](const std::string& workload_id) {
      samples->forget(workload_id);
    };
  }
  auto registry = std::make_shared<module::ModuleRegistry>();
  // Matches the sixteen modules pushed below.
  registry->reserve(16);
  registry->push_back(discovery_relay::new_discovery_relay_module());
  registry->push_back(monitor::new_monitor_module(
      monitor::MonitorServices{.gpu = gpu,
                               .containers = services.containers,
                               .xid_journal = services.xid_journal,
                               .engine_samples = services.engine_samples,
                               .cache_status = services.staging->cache_status,
                               .gpu_claims = services.staging->process_engines->gpu_claims,
                               .clock = services.clock}));
  registry->push_back(gpu_reintegration::new_gpu_reintegration_module(gpu, services.reintegration));
  registry->push_back(model_transfer::new_model_transfer_module(services.model_transfer));
  // `docker` is moved only after its defaults are filled, and it is not used afterwards.
  registry->push_back(docker::new_docker_module(std::move(docker), services.staging->process_engines->gpu_claims,
                                                services.staging->engine_metrics));
  registry->push_back(hwctl::new_hwctl_module(gpu));
  registry->push_back(pcie::new_pcie_module(gpu, pcie::PcieModuleOptions{.clock = services.clock}));
  registry->push_back(led::new_led_module(
      gpu, led::LedModuleOptions{.shared = services.led, .is_root = {}, .manifest = services.manifest}));
  registry->push_back(host::new_host_module());
  registry->push_back(model_import::new_model_import_module(model_import::ModelImportServices{
      .target_locks = services.staging->target_locks,
      .cache = services.staging->cache,
      .manifest = services.manifest,
      .engine = {}}));
  registry->push_back(mrvn::registry::new_registry_module(services.registry));
  registry->push_back(appcontainer::new_appcontainer_module(appcontainer::AppcontainerServices{
      .manifest_locks = services.manifest_locks,
      .cache = services.staging->cache,
      .apply = {.clock = services.clock},
      .handover = services.handover}));
  registry->push_back(apps::new_apps_module());
  registry->push_back(selfupdate::new_selfupdate_module(services.handover));
  // Kept in a local because the bench module needs this very instance. It is pushed before bench,
  // so registration order matches build order.
  module::WorkerModulePtr staging_module = staging::new_staging_module(services.staging, services.manifest);
  registry->push_back(staging_module);
  registry->push_back(bench::new_bench_module(bench_setup(services, gpu, staging_module)));
  return registry;
}

ModuleServices new_module_services_around(Required<rt::Clock> clock, Required<staging::StagingServices> staging,
                                          handover::HandoverServices handover) {
  // The locks and the journal are created first because each one backs two fields: the locks feed
  // both `manifest_locks` and the LED state, and the journal feeds both `xid_journal` and the GPU
  // tests' state.
  auto manifest_locks = std::make_shared<manifest::ManifestLocks>();
  auto xid_journal = std::make_shared<xid_journal::XidJournal>();
  // Every Required field is filled with a fresh object. `process_workloads` stays null, so the
  // docker module refuses its process-runtime commands, and the model transfer `limit` is null,
  // which means no connection limit.
  return ModuleServices{
      .clock = clock,
      .containers = std::make_shared<docker::ContainerSnapshotStore>(),
      .staging = staging,
      .model_transfer = {.status = std::make_shared<gateway::ModelTransferStatus>(), .limit = nullptr},
      .registry = {.enabled = std::make_shared<mrvn::registry::RegistryEnabled>(false)},
      .xid_journal = xid_journal,
      .engine_samples = std::make_shared<monitor::EngineSamples>(staging->engine_metrics.shared()),
      .reintegration =
          gpu_reintegration::new_reintegration_state(xid_journal, staging->process_engines->gpu_claims, clock.shared()),
      .process_workloads = nullptr,
      .manifest_locks = manifest_locks,
      .led = led::new_led_shared_state(manifest_locks, clock),
      .manifest = std::make_shared<manifest::ManifestSummaryCache>(),
      .handover = std::move(handover),
      .bench_gpus = std::make_shared<bench::BenchBusyGpus>()};
}

// The staging and handover sets are new on each call, so two calls share nothing but `clock`.
ModuleServices new_standalone_module_services(Required<rt::Clock> clock) {
  return new_module_services_around(clock, staging::new_standalone_staging_services(clock),
                                    handover::new_standalone_handover_services());
}

}  // namespace mrvn::connection
