/*
 * Builds the worker's shared service objects once, at start-up, and hands out the same handles to
 * every controller session. `open_gpu_backend` always yields a backend: when NVML fails to
 * initialise, the failure text goes into an unavailable backend. `build_worker_services` creates
 * the plain tables first and then wires each later service from earlier ones, so the order of its
 * steps matters. The traffic gate needs the routes and relay counter, staging needs the gate,
 * process engines and link tables, and the engine samples and engine-end hook need staging's
 * metrics. `session_services` repackages these handles per session, so state written in one
 * session is seen by the next.
 */
#include "main/worker_services.hpp"

#include <utility>

#include "gpu/nvml_gpu_backend.hpp"
#include "modules/cache/origin/nfs/access.hpp"
#include "modules/docker/process_workload_commands.hpp"
#include "modules/host/host_paths.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/staging/engine/engine_bind_mount.hpp"
#include "modules/staging/engine/engine_end.hpp"
#include "modules/staging/model/origin_backend.hpp"
#include "modules/staging/model/stage_model.hpp"
#include "modules/staging/peer/grant_refresh.hpp"

namespace mrvn::daemon {

// Each call builds a fresh `SessionServices`, but every field is taken from this object, so all
// sessions work on the same health record, routes, update tasks and bench GPU set.
connection::SessionServices WorkerServices::session_services() const {
  // The registry and handover bundles exist only here: the handover side is given the same stream
  // counter and bound port as the session itself.
  return connection::SessionServices{.clock = clock,
                                     .gpu = gpu,
                                     .docker = docker,
                                     .link = controller_link,
                                     .health = health,
                                     .engine_routes = engine_routes,
                                     .engine_relay = engine_relay,
                                     .traffic_gate = traffic_gate,
                                     .gateway_streams = gateway_streams,
                                     .data_gateway_port = data_gateway_port,
                                     .modules = connection::ModuleServices{.clock = clock,
                                                                           .containers = containers,
                                                                           .staging = staging,
                                                                           .model_transfer = model_transfer,
                                                                           .registry = registry::RegistryServices{
                                                                               .enabled = registry_enabled,
                                                                               .docker = docker},
                                                                           .xid_journal = xid_journal,
                                                                           .engine_samples = engine_samples,
                                                                           .reintegration = reintegration,
                                                                           .process_workloads = process_workloads,
                                                                           .manifest_locks = manifest_locks,
                                                                           .led = led,
                                                                           .manifest = manifest,
                                                                           .handover = handover::HandoverServices{
                                                                               .flags = handover,
                                                                               .streams = gateway_streams,
                                                                               .gateway_port = data_gateway_port,
                                                                               .tasks = update_tasks,
                                                                               .update_preparing = update_preparing},
                                                                           .bench_gpus = bench_gpus},
                                     .manifest_summary = manifest_summary};
}

namespace {

/// The staging side's view of the controller link's grant renewals.
std::shared_ptr<const staging::GrantRefreshTable> grant_refresh_table(
    std::shared_ptr<connection::ControllerLinkTables> link) {
  // The lambdas capture `link` by value, so the table keeps the controller link tables alive for
  // as long as staging holds it; `insert` passes back whatever the link's `grant_refresh.insert`
  // returns.
  auto table = std::make_shared<staging::GrantRefreshTable>();
  table->insert = [link](const std::string& id) { return link->grant_refresh.insert(id); };
  table->remove = [link](const std::string& id) { link->grant_refresh.remove(id); };
  return table;
}

}  // namespace

gpu::GpuBackendPtr open_gpu_backend() {
  // `nvml` is expected-like: on success the backend is moved out, otherwise its error string is
  // kept in the message of the unavailable backend.
  auto nvml = gpu::new_nvml_gpu_backend();
  if (nvml) return std::move(*nvml);
  return gpu::new_unavailable_gpu_backend("NVML init failed: " + nvml.error());
}

WorkerServices build_worker_services(rt::ClockPtr clock, gpu::GpuBackendPtr gpu) {
  // Only the clock and the model transfer status are set in the initializer; everything else is
  // assigned below in dependency order, because many constructors read fields assigned earlier.
  WorkerServices services{.clock = std::move(clock),
                          .model_transfer = {.status = std::make_shared<gateway::ModelTransferStatus>()}};
  services.gpu = std::move(gpu);
  // The connection result is stored whether or not it succeeded; a Docker endpoint that cannot be
  // reached is recorded in the connection object, not reported here.
  services.docker = std::make_shared<const docker::DockerConnection>(docker::connect_docker());
  services.controller_link = std::make_shared<connection::ControllerLinkTables>();
  services.health = std::make_shared<health::HealthState>();
  services.handover = std::make_shared<handover::HandoverFlags>();
  services.engine_routes = std::make_shared<gateway::EngineRouteTable>();
  services.engine_relay = std::make_shared<gateway::EngineRelayCounter>();
  // The gate reads the route table and relay counter, so both must already be assigned at this
  // point.
  services.traffic_gate =
      std::make_shared<traffic::TrafficGate>(services.engine_routes, services.engine_relay, services.clock);
  services.gateway_streams = std::make_shared<gateway::GatewayStreamCounter>();
  services.data_gateway_port = std::make_shared<gateway::DataGatewayBoundPort>();
  // The limit is read from the `MRVN_MODEL_TRANSFER_MAX_CONNS` environment variable, as
  // `parse_listener_connection_limit` interprets it with the two numbers given.
  services.model_transfer.limit = std::make_shared<gateway::ListenerConnectionLimit>(
      "model_transfer", gateway::parse_listener_connection_limit("MRVN_MODEL_TRANSFER_MAX_CONNS", 64, 1024));
  services.containers = std::make_shared<docker::ContainerSnapshotStore>();
  services.gpu_claims = std::make_shared<gpu::GpuClaimRegistry>(services.clock);
  // Process engines take the claim registry built on the line before, so the claims they make are
  // the same ones the reintegration state sees further down.
  services.process_engines = staging::runtime::new_process_engines(services.gpu_claims, services.clock);
  // The eviction advice pointer uses the shared_ptr aliasing constructor: it points at the
  // `eviction_advice` member yet shares ownership with `controller_link`, so the whole link table
  // outlives staging's use of it.
  services.staging = staging::new_staging_services(
      services.clock, services.traffic_gate, services.process_engines,
      staging::engine_workload_census(services.docker, services.process_engines),
      std::shared_ptr<cache::EvictionAdviceWaiters>(services.controller_link, &services.controller_link->eviction_advice),
      grant_refresh_table(services.controller_link), staging::shared_origin_backends(services.clock));
  // Staging is built before the Docker client is attached to its engine image service, so this
  // assignment has to follow `new_staging_services`.
  services.staging->engine_images.docker = services.docker;
  // The model cache reaches an NFS origin through this client.
  services.staging->cache->nfs_access->set(cache::origin::nfs::make_nfs_origin_access(services.clock));
  // The engine's model cache bind is judged against the trees of this host
  // and the data root of the Docker daemon that runs the engines.
  services.staging->launch = staging::new_launch_services(
      *services.staging, services.engine_routes,
      staging::engine::engine_bind_mount_check(bind_policy::docker_bind_policy(*services.docker, services.clock)));
  // The samples read staging's engine metrics, so they can only be made once staging exists; the
  // engine-end hook below depends on them in turn.
  services.engine_samples = std::make_shared<monitor::EngineSamples>(services.staging->engine_metrics);
  // One `read()` supplies both the id/name pairs and the digest, so the listing and its digest
  // come from the same snapshot.
  services.staging->read_containers = [containers = services.containers] {
    staging::ContainerListing listing;
    const docker::ContainerSnapshot snapshot = containers->read();
    for (const auto& container : snapshot.containers) listing.containers.emplace_back(container.id, container.name);
    listing.digest = snapshot.digest;
    return listing;
  };
  // Only a `Selectable` verdict lets a path through; any other verdict of the fixed node path
  // policy refuses it.
  services.staging->host_path_allowed = [](const std::filesystem::path& path) {
    return host::check_fixed_node_path_policy(path).verdict == host::Verdict::Selectable;
  };
  // Whoever sees an engine end makes the worker forget it: its routes,
  // metrics entry and latest sample.
  services.process_engines->engine_end = staging::engine::make_engine_end_hook(
      services.engine_routes, services.staging->engine_metrics,
      [samples = services.engine_samples](const std::string& workload_id) { samples->forget(workload_id); });
  // The process engines and staging share one metrics table, the same one the engine-end hook
  // clears.
  services.process_engines->engine_metrics = services.staging->engine_metrics;
  // Under the process runtime the "cmd:docker_" commands act on the
  // process workloads.
  services.process_workloads = docker::new_process_workloads(services.process_engines);
  // The registry front starts switched off.
  services.registry_enabled = std::make_shared<registry::RegistryEnabled>(false);
  services.xid_journal = std::make_shared<xid_journal::XidJournal>();
  // Reintegration reads the Xid journal and the GPU claims, so both must be assigned before this
  // line.
  services.reintegration = gpu_reintegration::new_reintegration_state(services.xid_journal, services.gpu_claims, services.clock);
  services.manifest = std::make_shared<manifest::ManifestSummaryCache>();
  // The summary reader and the modules read the same manifest cache object.
  services.manifest_summary = connection::new_manifest_summary_reader(services.manifest);
  services.manifest_locks = std::make_shared<manifest::ManifestLocks>();
  services.led = led::new_led_shared_state(services.manifest_locks, services.clock);
  return services;
}

}  // namespace mrvn::daemon
