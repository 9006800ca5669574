/*
 * Builds the callback that clears what the worker still holds about a workload once its engine
 * ends: the route-table entries that point at it, its metrics registry entry and its cached
 * sample.
 */
#include "modules/staging/engine/engine_end.hpp"

#include <iterator>

namespace mrvn::staging::engine {

void remove_workload_engine_routes(gateway::EngineRouteTable& routes, std::string_view workload_id) {
  auto guard = routes.lock();
  if (guard.poisoned()) return;
  // Matches on the route's workload id rather than on the map key, which is the port. A workload
  // with several published ports therefore loses all of them in one pass.
  std::erase_if(guard.routes(), [&](const auto& entry) { return entry.second.workload_id == workload_id; });
}

staging::runtime::EngineEndHook make_engine_end_hook(gateway::EngineRouteTablePtr routes,
                                                   engine_metrics::EngineMetricsRegistryPtr metrics,
                                                   std::function<void(const std::string&)> forget_sample) {
  return [routes = std::move(routes), metrics = std::move(metrics),
          forget_sample = std::move(forget_sample)](const std::string& id) {
    // Each null part is skipped on its own, so the hook can be built with only the services a
    // runtime has.
    if (routes) remove_workload_engine_routes(*routes, id);
    if (metrics) metrics->remove(id);
    if (forget_sample) forget_sample(id);
  };
}

}  // namespace mrvn::staging::engine
