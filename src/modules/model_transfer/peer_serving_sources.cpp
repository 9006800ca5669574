/*
 * Adapts node services for peer file serving. The settings source reads the manifest snapshot on
 * every call and builds settings with the primary disk's hub directory. The gate wait turns a
 * traffic gate's pass into an optional floor.
 */
#include "modules/model_transfer/peer_serving_sources.hpp"

#include "modules/cache/cache_disks.hpp"
#include "modules/cache/layout.hpp"

namespace mrvn::model_transfer {

gateway::PeerServeSettingsSource manifest_peer_serve_settings(std::filesystem::path manifest_path,
                                                              manifest::ManifestSummaryCachePtr manifest) {
  return [manifest_path = std::move(manifest_path),
          cache = std::move(manifest)]() -> std::optional<gateway::PeerServeSettings> {
    const std::shared_ptr<const manifest::Manifest> snapshot = cache->manifest(manifest_path);
    // A manifest that cannot be read gives no settings at all, rather than defaults.
    if (!snapshot) return std::nullopt;
    const auto disks = cache::resolve_cache_disks(snapshot.get(), cache->local_models_path(manifest_path), true);
    gateway::PeerServeSettings s;
    s.enabled = snapshot->peerServe.enabled;
    s.external_rental = snapshot->externalRental;
    s.max_sessions = snapshot->peerServe.maxSessions;
    s.aggregate_mibps = snapshot->peerServe.aggregateMiBps;
    // Files are served from the hub under the primary disk's host path.
    s.hub_dir = cache::join_hub_dir(disks.primary_disk.host_path);
    return s;
  };
}

gateway::TrafficGateWait traffic_gate_wait(traffic::TrafficGatePtr gate) {
  return [gate = std::move(gate)]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    // Without a gate there is never any waiting or throttling.
    if (!gate) co_return std::nullopt;
    const auto pass = co_await gate->pass();
    // Only a throttled pass yields a floor; an unthrottled pass gives none.
    if (pass.throttled) co_return pass.floor;
    co_return std::nullopt;
  };
}

}  // namespace mrvn::model_transfer
