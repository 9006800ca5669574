/*
 * Copies out or removes entries under the registry's lock, holding the guard only for the body of
 * each call.
 */
#include "engine_metrics/engine_metrics_registry.hpp"

namespace mrvn::engine_metrics {

std::vector<EngineMetricsEntry> EngineMetricsRegistry::targets() {
  auto registry = lock();
  std::vector<EngineMetricsEntry> targets;
  targets.reserve(registry->size());
  // Entries are copied so callers use them after the lock is released.
  for (const auto& [id, entry] : *registry) targets.push_back(entry);
  return targets;
}

void EngineMetricsRegistry::remove(std::string_view workload_id) {
  auto registry = lock();
  if (auto it = registry->find(std::string(workload_id)); it != registry->end()) registry->erase(it);
}

}  // namespace mrvn::engine_metrics
