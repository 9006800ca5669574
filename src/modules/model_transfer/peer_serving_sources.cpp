#include "modules/model_transfer/peer_serving_sources.hpp"

#include "modules/cache/cache_disks.hpp"
#include "modules/cache/layout.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"

namespace mrvn::model_transfer {

gateway::PeerServeSettingsSource manifest_peer_serve_settings(std::filesystem::path manifest_path) {
  return [manifest_path = std::move(manifest_path)]() -> std::optional<gateway::PeerServeSettings> {
    auto manifest = manifest::read_manifest_file(manifest_path);
    if (!manifest) return std::nullopt;
    std::optional<std::string> local_models;
    if (auto state = manifest::load_worker_state(manifest::resolve_worker_state_path(manifest_path))) {
      local_models = state->localModelsPath;
    }
    const auto disks = cache::resolve_cache_disks(*manifest, local_models, true);
    gateway::PeerServeSettings s;
    s.enabled = manifest->peerServe.enabled;
    s.external_rental = manifest->externalRental;
    s.max_sessions = manifest->peerServe.maxSessions;
    s.aggregate_mibps = manifest->peerServe.aggregateMiBps;
    s.hub_dir = cache::join_hub_dir(disks.primary_disk.host_path);
    return s;
  };
}

gateway::TrafficGateWait traffic_gate_wait(traffic::TrafficGatePtr gate) {
  return [gate = std::move(gate)]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    if (!gate) co_return std::nullopt;
    const auto pass = co_await gate->pass();
    if (pass.throttled) co_return pass.floor;
    co_return std::nullopt;
  };
}

}  // namespace mrvn::model_transfer
