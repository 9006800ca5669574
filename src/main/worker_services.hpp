// The composition root: what the worker process holds once, built in one
// place and handed to the daemon, the connection loop and the modules
// through their parameters. Nothing below `main` reaches these through a
// global; tests build the pieces they need themselves.
#pragma once

#include <memory>

#include "connection/session_services.hpp"
#include "docker/docker_connect.hpp"
#include "gpu/gpu_backend.hpp"
#include "handover/handover_flags.hpp"
#include "handover/update_tasks.hpp"
#include "health/health_state.hpp"
#include "lib/required.hpp"
#include "modules/bench/pipeline/cancel.hpp"
#include "modules/led/session.hpp"
#include "modules/manifest/manifest_locks.hpp"
#include "modules/registry/registry_front.hpp"
#include "modules/staging/staging_module.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::daemon {

struct WorkerServices {
  /// The clock every user of time is handed.
  Required<rt::Clock> clock;
  /// The NVML backend, or the unavailable one that says why NVML failed.
  gpu::GpuBackendPtr gpu;
  /// The one Docker client of the process (from DOCKER_HOST, else the local
  /// socket), or why none can be made.
  std::shared_ptr<const docker::DockerConnection> docker;
  /// Reply routing and credential reload signals of the controller link.
  std::shared_ptr<connection::ControllerLinkTables> controller_link;
  /// What the health endpoint shows; enrollment, identity recovery and the
  /// connection loop write it.
  health::HealthStatePtr health;
  /// Whether a handover runs and whether the health port is to be yielded.
  handover::HandoverFlagsPtr handover;
  /// What the self-update and handover commands leave running (the
  /// handover drive, the exit after a restart, an abort's finalisation):
  /// the process's, across sessions; ended at shutdown.
  handover::UpdateTasksPtr update_tasks = std::make_shared<handover::UpdateTasks>();
  /// Held while a self-update is prepared (one at a time).
  std::shared_ptr<std::atomic<bool>> update_preparing = std::make_shared<std::atomic<bool>>(false);
  /// Which engine answers behind which host port; the relayed engine
  /// requests; the traffic gate that reads both for model transfers.
  gateway::EngineRouteTablePtr engine_routes;
  gateway::EngineRelayCounterPtr engine_relay;
  traffic::TrafficGatePtr traffic_gate;
  /// The data gateway's relayed streams and its bound port.
  gateway::GatewayStreamCounterPtr gateway_streams;
  std::shared_ptr<gateway::DataGatewayBoundPort> data_gateway_port;
  /// The managed containers as each session last listed them.
  docker::ContainerSnapshotStorePtr containers;
  /// The GPUs the workloads hold; the engines run as host processes (their
  /// table, state file lock and what an engine's end undoes).
  gpu::GpuClaimRegistryPtr gpu_claims;
  staging::runtime::ProcessEnginesPtr process_engines;
  /// The stage operations and model target locks (paced behind
  /// `traffic_gate`).
  staging::StagingServicesPtr staging;
  /// The model transfer listener's status and connection limit.
  model_transfer::ModelTransferServices model_transfer;
  /// The registry front's switch (off at start, set by cmd:registry_config).
  registry::RegistryEnabledPtr registry_enabled;
  /// The Xid journal (loaded and listened to from the daemon's start-up)
  /// and the GPU tests' state that reads it.
  xid_journal::XidJournalPtr xid_journal;
  gpu_reintegration::ReintegrationStatePtr reintegration;
  /// The latest engine samples (forgotten when an engine ends).
  monitor::EngineSamplesPtr engine_samples;
  /// The process workloads behind the docker module's commands under the
  /// process runtime.
  docker::ProcessWorkloadsPtr process_workloads;
  /// The node manifest's summary for "cmd:host_status" (read again only
  /// when the file changed).
  module::ManifestSummaryReaderPtr manifest_summary;
  /// The in-process locks of the node manifest and the worker state beside
  /// it (the start-up's and the LED effects' writes take them).
  manifest::ManifestLocksPtr manifest_locks;
  /// The LED state over the machine, with `manifest_locks`.
  led::LedSharedStatePtr led;
  /// The node manifest as last read: the summary's and the modules' one.
  manifest::ManifestSummaryCachePtr manifest;
  /// The GPUs benchmark jobs hold, across sessions.
  bench::BenchBusyGpusPtr bench_gpus = std::make_shared<bench::BenchBusyGpus>();

  /// What every controller session is handed.
  connection::SessionServices session_services() const;
};

/// Opens the GPU backend (NVML loaded and initialised). Never fails: a
/// missing driver is recorded in the backend. Logs nothing.
gpu::GpuBackendPtr open_gpu_backend();

/// Builds the process's services on `clock` around the opened GPU backend.
/// Never fails: an unusable Docker endpoint is recorded in the service
/// itself.
WorkerServices build_worker_services(rt::ClockPtr clock, gpu::GpuBackendPtr gpu);

}  // namespace mrvn::daemon
