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
inline module::ManifestSummaryReaderPtr new_manifest_summary_reader(manifest::ManifestSummaryCachePtr cache) {
  return std::make_shared<const module::ManifestSummaryReader>(
      [cache](const std::filesystem::path& path) { return cache->summary(path); });
}

/// What every session of the process is handed.
struct SessionServices {
  /// The clock of the controller link and of what it starts.
  Required<rt::Clock> clock;
  /// None: no GPU inventory.
  gpu::GpuBackendPtr gpu;
  /// The Docker client made from the environment, or why there is none.
  Required<const docker::DockerConnection> docker;
  Required<ControllerLinkTables> link;
  /// The health endpoint's record (protocol mismatch, enrollment mode).
  Required<health::HealthState> health;
  /// The engine routes (rebuilt by each session from the running engines),
  /// the relayed engine requests and the traffic gate that reads both.
  Required<gateway::EngineRouteTable> engine_routes;
  Required<gateway::EngineRelayCounter> engine_relay;
  Required<traffic::TrafficGate> traffic_gate;
  /// The data gateway's relayed streams (drained by a handover) and the
  /// port its socket got (0 while none is bound).
  Required<gateway::GatewayStreamCounter> gateway_streams;
  Required<gateway::DataGatewayBoundPort> data_gateway_port;
  /// What the modules are built with.
  ModuleServices modules;
  /// The manifest summary "cmd:host_status" reports.
  Required<const module::ManifestSummaryReader> manifest_summary;
};

/// A whole set of fresh objects on `clock` for a controller link that runs
/// without the composition root (tests), wired as the composition root
/// wires the process's: the modules' staging services pace behind the
/// session's traffic gate, their handover services count the session's
/// gateway streams and port, the summary reads the modules' manifest cache.
/// The Docker client is made from the environment.
SessionServices new_standalone_session_services(Required<rt::Clock> clock, gpu::GpuBackendPtr gpu = nullptr);

}  // namespace mrvn::connection
