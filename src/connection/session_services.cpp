/*
 * Builds a self-contained set of session services on one clock, handing the same route table,
 * relay counter, stream counter and bound-port objects both to the result's own fields and to the
 * gate, engines and handover services that use them.
 */
#include "connection/session_services.hpp"

#include <utility>

#include "modules/staging/runtime/process_workloads.hpp"

namespace mrvn::connection {

SessionServices new_standalone_session_services(Required<rt::Clock> clock, gpu::GpuBackendPtr gpu) {
  auto routes = std::make_shared<gateway::EngineRouteTable>();
  auto relay = std::make_shared<gateway::EngineRelayCounter>();
  // The gate holds the same route table and relay counter that are stored in the result, so the
  // gate sees what the session later writes there.
  auto gate = std::make_shared<traffic::TrafficGate>(routes, relay, clock);
  // The GPU claim registry is created here and reached only through the engines.
  auto engines =
      staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(clock.shared()), clock.shared());
  auto streams = std::make_shared<gateway::GatewayStreamCounter>();
  auto port = std::make_shared<gateway::DataGatewayBoundPort>();
  handover::HandoverServices handover = handover::new_standalone_handover_services();
  // Replacing these two fields ties the handover services to the counter and port stored in the
  // result.
  handover.streams = streams;
  handover.gateway_port = port;
  ModuleServices modules =
      new_module_services_around(clock, staging::new_staging_services(clock, gate, engines), std::move(handover));
  // Read from `modules` before it is moved into the result below.
  module::ManifestSummaryReaderPtr summary = new_manifest_summary_reader(modules.manifest);
  return SessionServices{.clock = clock,
                         .gpu = std::move(gpu),
                         .docker = std::make_shared<const docker::DockerConnection>(docker::connect_docker()),
                         .link = std::make_shared<ControllerLinkTables>(),
                         .health = std::make_shared<health::HealthState>(),
                         .engine_routes = routes,
                         .engine_relay = relay,
                         .traffic_gate = gate,
                         .gateway_streams = streams,
                         .data_gateway_port = port,
                         .modules = std::move(modules),
                         .manifest_summary = std::move(summary)};
}

}  // namespace mrvn::connection
