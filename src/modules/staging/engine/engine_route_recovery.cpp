/*
 * Rebuilds the gateway's port-to-engine route table from the running managed containers. Each
 * container is filtered by name and inspected, and routes_of turns its published host ports into
 * routes aimed at the host chosen by engine_host_of. After every await has finished, the table is
 * cleared and refilled under one write guard. Bindings on all interfaces are then reported.
 */
#include "modules/staging/engine/engine_route_recovery.hpp"

#include "lib/env.hpp"
#include "lib/log.hpp"
#include "modules/staging/engine/engine_host.hpp"
#include "modules/staging/engine/managed_containers.hpp"

namespace mrvn::staging::engine {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::docker";

}  // namespace

std::vector<RecoveredRoute> routes_of(const docker::ContainerInspect& container, const std::string& engine_host) {
  std::vector<RecoveredRoute> routes;
  if (!container.network_settings) return routes;
  for (const auto& [container_port, bindings] : container.network_settings->ports) {
    for (const docker::PortBinding& binding : bindings) {
      const std::optional<std::uint64_t> port = env::parse_decimal_u64(binding.host_port);
      // Skips a host port that is empty, not numeric, 0 or above 65535, such as "" or "70000".
      if (!port || *port == 0 || *port > 65535) continue;
      routes.push_back(RecoveredRoute{static_cast<std::uint16_t>(*port),
                                      gateway::EngineRoute{container.id, engine_host}, binding.host_ip});
    }
  }
  return routes;
}

boost::asio::awaitable<std::optional<std::vector<docker::ContainerSummary>>> list_running_containers(
    docker::DockerClient client) {
  // Default options list only running containers, with no filters.
  const docker::ListContainersOptions running;
  auto listed = co_await client.list_containers(running);
  if (!listed) {
    log::debug(kTarget, "cannot list running containers to recover engine tables", {{"error", listed.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*listed);
}

boost::asio::awaitable<void> recover_engine_routes(gateway::EngineRouteTablePtr table, docker::DockerClient client) {
  auto listing = list_running_containers(client);
  auto listed = co_await std::move(listing);
  if (!listed) co_return;
  auto recovering = recover_engine_routes(std::move(table), std::move(client), std::move(*listed));
  co_await std::move(recovering);
}

boost::asio::awaitable<void> recover_engine_routes(gateway::EngineRouteTablePtr table, docker::DockerClient client,
                                                   std::vector<docker::ContainerSummary> running) {
  // Read once for the whole pass, so every container resolves against the same network name.
  const std::optional<std::string> backend = backend_docker_network();
  std::vector<RecoveredRoute> found;
  for (const docker::ContainerSummary& container : running) {
    const std::optional<std::string> name = listed_container_name(container.names);
    // The id is checked after the name, so an unnamed or foreign container is skipped without
    // being inspected.
    if (!name || !has_managed_container_prefix(*name) || container.id.empty()) continue;
    auto inspected = co_await client.inspect_container(container.id);
    if (!inspected) continue;
    std::vector<RecoveredRoute> routes = routes_of(*inspected, engine_host_of(*inspected, backend));
    found.insert(found.end(), routes.begin(), routes.end());
  }

  // Set inside the guard so that the warning below is logged only after the lock is released.
  bool entered = false;
  {
    gateway::EngineRouteWriteGuard guard = table->lock();
    if (!guard.poisoned()) {
      guard.routes().clear();
      // Keyed by host port, so a later route publishing the same port replaces an earlier one.
      for (const RecoveredRoute& r : found) guard.routes().insert_or_assign(r.port, r.route);
      entered = true;
    }
  }
  if (!entered) {
    log::warn(kTarget, "engine route table is unavailable, engine routes not recovered");
    co_return;
  }
  for (const RecoveredRoute& r : found) {
    // Checked after the table is refilled, so these routes remain in use; only the first 12
    // characters of the id are logged.
    if (r.host_ip == "0.0.0.0") {
      log::warn(kTarget, "engine still bound to 0.0.0.0 — relaunch to secure (F18)",
                {{"container_id", std::string_view(r.route.workload_id).substr(0, 12)}, {"port", r.port}});
    }
  }
  log::debug(kTarget, "engine routes recovered", {{"routes", found.size()}});
}

}  // namespace mrvn::staging::engine
