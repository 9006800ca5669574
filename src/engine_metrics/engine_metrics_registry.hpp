// The registry of launched engines whose metrics the GPU timeline samples,
// by workload id (one per process, owned by the composition root). Launch
// adds an entry, the runtimes and the Docker events watcher remove it, the
// controller session rebuilds it from the running engine containers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class EngineMetricsRegistry {
 public:
  /// Takes the registry's mutex. The registry is used whether or not an
  /// earlier holder failed. Hold it briefly, never across a co_await.
  [[nodiscard]] rt::PoisonableMutex<EngineMetricsEntries>::Guard lock() { return entries_.lock_ignoring_poison(); }

  /// A copy of the entries, in workload id order.
  std::vector<EngineMetricsEntry> targets();

  /// Removes the entry of `workload_id`, if any.
  void remove(std::string_view workload_id);

 private:
  rt::PoisonableMutex<EngineMetricsEntries> entries_;
};

using EngineMetricsRegistryPtr = std::shared_ptr<EngineMetricsRegistry>;

}  // namespace mrvn::engine_metrics
