// The process-wide registry of launched engines whose metrics the GPU
// timeline samples, by workload id. Launch adds an entry, the runtimes and
// the Docker events watcher remove it, the controller session rebuilds it
// from the running engine containers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_metrics/engine_sample.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::engine_metrics {

struct EngineMetricsEntry {
  std::string workload_id;
  /// Where the engine's API answers (an address or host name).
  std::string engine_host;
  /// The launch's GPU ids that fit 32 bits, in order.
  std::vector<std::uint32_t> gpu_ids;
  /// The engine's host port.
  std::uint16_t port = 0;
  /// None: the engine is not probed.
  std::optional<EngineMetricsProfile> profile;

  friend bool operator==(const EngineMetricsEntry&, const EngineMetricsEntry&) = default;
};

using EngineMetricsEntries = std::map<std::string, EngineMetricsEntry>;

/// Takes the registry's mutex (created on first use). The registry is used
/// whether or not an earlier holder failed. Hold it briefly, never across a
/// co_await.
[[nodiscard]] rt::PoisonableMutex<EngineMetricsEntries>::Guard lock_engine_metrics_registry();

/// A copy of the entries, in workload id order.
std::vector<EngineMetricsEntry> engine_metrics_targets();

/// A new empty registry (tests only, while nothing else uses it).
void reset_engine_metrics_registry_ForTest();

}  // namespace mrvn::engine_metrics
