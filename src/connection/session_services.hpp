// The process-wide pieces the controller link works with. The composition
// root (main/worker_services) builds them once per process and every session
// shares them; tests construct their own.
#pragma once

#include <memory>

#include "connection/module_registry.hpp"
#include "docker/docker_connect.hpp"
#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "gateway/gateway_stream_counter.hpp"
#include "gateway/serve.hpp"
#include "gpu/gpu_backend.hpp"
#include "health/health_state.hpp"
#include "lib/required.hpp"
#include "module/command_dispatch.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/model_transfer/transfer_grant.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"

namespace mrvn::connection {

/// The controller link's tables: the routing of the controller's replies to
/// the worker's own requests, and the one-permit signals that make the data
/// gateway and the model transfer listener re-read their credential files.
struct ControllerLinkTables {
  cache::EvictionAdviceWaiters eviction_advice;
  model_transfer::GrantRefreshWaiters grant_refresh;
  rt::Notify data_gateway_reload;
  rt::Notify model_transfer_reload;
};

/// The node manifest's summary for "cmd:host_status" from `cache`, read
/// again only when the file changed.
inline module::ManifestSummaryReaderPtr new_manifest_summary_reader(
    manifest::ManifestSummaryCachePtr cache = std::make_shared<manifest::ManifestSummaryCache>()) {
  return std::make_shared<const module::ManifestSummaryReader>(
      [cache](const std::filesystem::path& path) { return cache->summary(path); });
}

/// What every session of the process is handed.
struct SessionServices {
  /// The clock of the controller link and of what it starts.
  Required<rt::Clock> clock;
  gpu::GpuBackendPtr gpu;
  /// The Docker client made from the environment, or why there is none.
  std::shared_ptr<const docker::DockerConnection> docker =
      std::make_shared<const docker::DockerConnection>(docker::connect_docker());
  std::shared_ptr<ControllerLinkTables> link = std::make_shared<ControllerLinkTables>();
  /// The health endpoint's record (protocol mismatch, enrollment mode).
  health::HealthStatePtr health = std::make_shared<health::HealthState>();
  /// The engine routes (rebuilt by each session from the running engines),
  /// the relayed engine requests and the traffic gate that reads both.
  gateway::EngineRouteTablePtr engine_routes = std::make_shared<gateway::EngineRouteTable>();
  gateway::EngineRelayCounterPtr engine_relay = std::make_shared<gateway::EngineRelayCounter>();
  traffic::TrafficGatePtr traffic_gate = std::make_shared<traffic::TrafficGate>(engine_routes, engine_relay, clock);
  /// The data gateway's relayed streams (drained by a handover) and the
  /// port its socket got (0 while none is bound).
  gateway::GatewayStreamCounterPtr gateway_streams = std::make_shared<gateway::GatewayStreamCounter>();
  std::shared_ptr<gateway::DataGatewayBoundPort> data_gateway_port = std::make_shared<gateway::DataGatewayBoundPort>();
  /// What the modules are built with (on the same clock unless given).
  ModuleServices modules{.clock = clock};
  /// The manifest summary "cmd:host_status" reports.
  module::ManifestSummaryReaderPtr manifest_summary = new_manifest_summary_reader(modules.manifest);
};

}  // namespace mrvn::connection
