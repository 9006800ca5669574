/*
 * Rebuilds the engine metrics targets from container labels. engine_metrics_entry_of turns the
 * four labels into a checked entry. The recovery coroutine walks the running containers and
 * resolves each accepted container's host by inspection. Only after all of that does it take the
 * registry lock once and swap in the whole set. The listing step is shared with route recovery
 * through list_running_containers.
 */
#include "modules/staging/engine/engine_metrics_recovery.hpp"

#include <limits>
#include <vector>

#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "modules/staging/engine/engine_host.hpp"
#include "modules/staging/engine/engine_route_recovery.hpp"

namespace mrvn::staging::engine {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::docker";

// Returns a pointer into `labels` rather than a copy, so it stays valid only while the map lives;
// null means the key is absent.
const std::string* label(const std::map<std::string, std::string>& labels, std::string_view key) {
  const auto it = labels.find(std::string(key));
  return it == labels.end() ? nullptr : &it->second;
}

// "0, 2,,3" -> {0, 2, 3}; none when a piece is not a u32.
std::optional<std::vector<std::uint32_t>> parse_gpu_ids(std::string_view text) {
  std::vector<std::uint32_t> ids;
  // Each piece is the text before the next comma, or the rest when no comma remains, trimmed.
  // Empty pieces are skipped, so "3," gives {3} and "" gives an empty list rather than none.
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text::trim_unicode(text.substr(0, comma));
    if (!piece.empty()) {
      const std::optional<std::uint64_t> id = env::parse_decimal_u64(piece);
      // A value above 4294967295 is rejected rather than truncated, and that fails the whole list.
      if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      ids.push_back(static_cast<std::uint32_t>(*id));
    }
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<engine_metrics::EngineMetricsEntry> engine_metrics_entry_of(
    const std::string& container_id, const std::map<std::string, std::string>& labels, std::string engine_host) {
  const std::string* engine = label(labels, kEngineMetricsEngineLabel);
  const std::string* image = label(labels, kEngineMetricsImageLabel);
  const std::string* gpu_ids = label(labels, kEngineMetricsGpuIdsLabel);
  const std::string* port = label(labels, kEngineMetricsPortLabel);
  if (engine == nullptr || image == nullptr || gpu_ids == nullptr || port == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> port_number = env::parse_decimal_u64(*port);
  // Accepts 0 through 65535: "8000" gives 8000, while "70000" or "abc" gives none.
  if (!port_number || *port_number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  std::optional<std::vector<std::uint32_t>> ids = parse_gpu_ids(*gpu_ids);
  if (!ids) return std::nullopt;
  // An engine and image pair with no known dialect yields none, so that container stays out of the
  // registry.
  const auto profile = engine_metrics::classify_engine_metrics_profile(*engine, *image);
  if (!profile) return std::nullopt;
  return engine_metrics::EngineMetricsEntry{container_id, std::move(engine_host), std::move(*ids),
                                            static_cast<std::uint16_t>(*port_number), *profile};
}

boost::asio::awaitable<void> recover_engine_metrics_targets(engine_metrics::EngineMetricsRegistryPtr registry,
                                                            docker::DockerClient client) {
  auto listing = list_running_containers(client);
  auto listed = co_await std::move(listing);
  if (!listed) co_return;
  auto recovering = recover_engine_metrics_targets(std::move(registry), std::move(client), std::move(*listed));
  co_await std::move(recovering);
}

boost::asio::awaitable<void> recover_engine_metrics_targets(engine_metrics::EngineMetricsRegistryPtr registry,
                                                            docker::DockerClient client,
                                                            std::vector<docker::ContainerSummary> running) {
  std::vector<engine_metrics::EngineMetricsEntry> found;
  for (const docker::ContainerSummary& container : running) {
    if (container.id.empty()) continue;
    // The host is left empty here and filled only once the labels pass, so a container without
    // valid labels is never inspected.
    auto entry = engine_metrics_entry_of(container.id, container.labels, std::string());
    if (!entry) continue;
    auto resolving = resolve_engine_host(client, container.id);
    // Inspections are awaited one container after another, not in parallel.
    entry->engine_host = co_await std::move(resolving);
    found.push_back(std::move(*entry));
  }
  {
    auto entries = registry->lock();
    entries->clear();
    for (engine_metrics::EngineMetricsEntry& entry : found) {
      // The key is copied before the entry is moved into the map, because the move leaves
      // workload_id unspecified.
      std::string key = entry.workload_id;
      entries->insert_or_assign(std::move(key), std::move(entry));
    }
  }
  log::debug(kTarget, "engine metrics targets recovered", {{"targets", found.size()}});
}

}  // namespace mrvn::staging::engine
