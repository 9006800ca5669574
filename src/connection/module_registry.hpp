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
#include "lib/required.hpp"
#include "modules/staging/staging_module.hpp"
#include "xid_journal/xid_journal.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::connection {

/// The process-wide pieces the modules are built with (from the
/// composition root, through the session's settings; tests build a
/// standalone set with `new_standalone_module_services`).
struct ModuleServices {
  /// The clock of the modules' periods and waits.
  Required<rt::Clock> clock;
  Required<docker::ContainerSnapshotStore> containers;
  /// The stage operations, the model target locks and the traffic gate.
  Required<staging::StagingServices> staging;
  /// The model transfer listener's status and connection limit.
  model_transfer::ModelTransferServices model_transfer;
  /// The registry front's switch and the Docker client the module uses.
  registry::RegistryServices registry;
  /// The Xid journal the listener thread fills; the latest engine samples;
  /// the GPU tests' state.
  Required<xid_journal::XidJournal> xid_journal;
  Required<monitor::EngineSamples> engine_samples;
  Required<gpu_reintegration::ReintegrationState> reintegration;
  /// What the docker module's commands act on under the process runtime
  /// (none: those commands are refused as unavailable).
  docker::ProcessWorkloadsPtr process_workloads;
  /// The node manifest's in-process locks (manifest writes, worker state).
  Required<manifest::ManifestLocks> manifest_locks;
  /// The LED state (with the node manifest's locks) every session's LED
  /// module drives.
  Required<led::LedSharedState> led;
  /// The node manifest as last read, shared with the summary
  /// "cmd:host_status" reports.
  Required<manifest::ManifestSummaryCache> manifest;
  /// The handover flags, relayed gateway streams and gateway port that the
  /// self-update and the handover commands act on.
  handover::HandoverServices handover;
  /// The GPUs benchmark jobs hold; process-wide, so a job of an earlier
  /// session keeps its GPUs.
  Required<bench::BenchBusyGpus> bench_gpus;
};

/// A whole set of fresh objects on `clock` for modules that run without the
/// composition root (tests, benches), around `staging` and `handover`: the
/// LED state over the real machine with the set's manifest locks, the GPU
/// tests' state over the staging services' GPU claims, no process
/// workloads, no model transfer connection limit, the registry switched
/// off and without a Docker client of its own.
ModuleServices new_module_services_around(Required<rt::Clock> clock, Required<staging::StagingServices> staging,
                                          handover::HandoverServices handover);

/// `new_module_services_around` a standalone staging set
/// (`staging::new_standalone_staging_services`) and standalone handover
/// services.
ModuleServices new_standalone_module_services(Required<rt::Clock> clock);

/// A new set of the sixteen modules: discovery_relay, monitor,
/// gpu_reintegration, model_transfer, docker, hwctl, pcie, led, host,
/// model_import, registry, appcontainer, apps, selfupdate, staging, bench.
/// `gpu`: the process's GPU backend, read by monitor, gpu_reintegration,
/// hwctl, pcie and led. `docker` is what the session found of the Docker
/// daemon (its snapshot store defaults to the services' one).
module::ModuleRegistryPtr new_module_registry(const ModuleServices& services, gpu::GpuBackendPtr gpu,
                                              docker::DockerModuleSetup docker = {});

}  // namespace mrvn::connection
