#include "engine_metrics/engine_metrics_registry.hpp"

#include <memory>

namespace mrvn::engine_metrics {

namespace {

using RegistryCell = rt::PoisonableMutex<EngineMetricsEntries>;

// Replaced only by reset_engine_metrics_registry_ForTest.
std::unique_ptr<RegistryCell>& cell() {
  static std::unique_ptr<RegistryCell> registry = std::make_unique<RegistryCell>();
  return registry;
}

}  // namespace

rt::PoisonableMutex<EngineMetricsEntries>::Guard lock_engine_metrics_registry() {
  return cell()->lock_ignoring_poison();
}

std::vector<EngineMetricsEntry> engine_metrics_targets() {
  auto registry = lock_engine_metrics_registry();
  std::vector<EngineMetricsEntry> targets;
  targets.reserve(registry->size());
  for (const auto& [id, entry] : *registry) targets.push_back(entry);
  return targets;
}

void reset_engine_metrics_registry_ForTest() { cell() = std::make_unique<RegistryCell>(); }

}  // namespace mrvn::engine_metrics
