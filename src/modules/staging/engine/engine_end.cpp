#include "modules/staging/engine/engine_end.hpp"

#include <iterator>

#include "engine_metrics/engine_metrics_registry.hpp"

namespace mrvn::engine {

void remove_workload_engine_routes(gateway::EngineRouteTable& routes, std::string_view workload_id) {
  auto guard = routes.lock();
  if (guard.poisoned()) return;
  std::erase_if(guard.routes(), [&](const auto& entry) { return entry.second.workload_id == workload_id; });
}

void remove_engine_metrics_entry(std::string_view workload_id) {
  auto guard = engine_metrics::lock_engine_metrics_registry();
  auto& entries = *guard;
  if (auto it = entries.find(std::string(workload_id)); it != entries.end()) entries.erase(it);
}

engine_runtime::EngineEndHook make_engine_end_hook(gateway::EngineRouteTablePtr routes,
                                                   std::function<void(const std::string&)> forget_sample) {
  return [routes = std::move(routes), forget_sample = std::move(forget_sample)](const std::string& id) {
    if (routes) remove_workload_engine_routes(*routes, id);
    remove_engine_metrics_entry(id);
    if (forget_sample) forget_sample(id);
  };
}

}  // namespace mrvn::engine
