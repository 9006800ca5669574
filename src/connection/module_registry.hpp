// The session's sixteen command modules, in registration order.
#pragma once

#include <memory>

#include "gpu/gpu_backend.hpp"
#include "module/worker_module.hpp"
#include "modules/bench/pipeline/cancel.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "modules/led/session.hpp"
#include "modules/manifest/manifest_locks.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/registry/registry_module.hpp"
#include "handover/handover_services.hpp"
#include "modules/staging/staging_module.hpp"
#include "xid_journal/xid_journal.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::connection {

/// The process-wide pieces the modules are built with (from the
/// composition root, through the session's settings).
struct ModuleServices {
  /// The clock of the modules' periods and waits (required).
  rt::ClockPtr clock;
  docker::ContainerSnapshotStorePtr containers = std::make_shared<docker::ContainerSnapshotStore>();
  /// The stage operations, the model target locks and the traffic gate.
  staging::StagingServicesPtr staging = staging::new_standalone_staging_services(clock);
  /// The model transfer listener's status and connection limit.
  model_transfer::ModelTransferServices model_transfer;
  /// The registry front's switch and the Docker client the module uses.
  registry::RegistryServices registry;
  /// The Xid journal the listener thread fills; the latest engine samples;
  /// the GPU tests' state.
  xid_journal::XidJournalPtr xid_journal = std::make_shared<xid_journal::XidJournal>();
  monitor::EngineSamplesPtr engine_samples = std::make_shared<monitor::EngineSamples>(staging->engine_metrics);
  gpu_reintegration::ReintegrationStatePtr reintegration =
      gpu_reintegration::new_reintegration_state(xid_journal, staging->process_engines->gpu_claims, clock);
  /// What the docker module's commands act on under the process runtime
  /// (none: those commands are refused as unavailable).
  docker::ProcessWorkloadsPtr process_workloads;
  /// The node manifest's in-process locks (manifest writes, worker state).
  manifest::ManifestLocksPtr manifest_locks = std::make_shared<manifest::ManifestLocks>();
  /// The LED state (with the node manifest's locks) every session's LED
  /// module drives.
  led::LedSharedStatePtr led = led::new_led_shared_state(manifest_locks, clock);
  /// The node manifest as last read, shared with the summary
  /// "cmd:host_status" reports.
  manifest::ManifestSummaryCachePtr manifest = std::make_shared<manifest::ManifestSummaryCache>();
  /// The handover flags, relayed gateway streams and gateway port that the
  /// self-update and the handover commands act on.
  handover::HandoverServices handover;
  /// The GPUs benchmark jobs hold; process-wide, so a job of an earlier
  /// session keeps its GPUs.
  bench::BenchBusyGpusPtr bench_gpus = std::make_shared<bench::BenchBusyGpus>();
};

/// A new set of the sixteen modules: discovery_relay, monitor,
/// gpu_reintegration, model_transfer, docker, hwctl, pcie, led, host,
/// model_import, registry, appcontainer, apps, selfupdate, staging, bench.
/// `gpu`: the process's GPU backend, read by monitor, gpu_reintegration,
/// hwctl, pcie and led. `docker` is what the session found of the Docker
/// daemon (its snapshot store defaults to the services' one).
module::ModuleRegistryPtr new_module_registry(const ModuleServices& services, gpu::GpuBackendPtr gpu,
                                              docker::DockerModuleSetup docker = {});

}  // namespace mrvn::connection
