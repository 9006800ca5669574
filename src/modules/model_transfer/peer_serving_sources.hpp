// What peer file serving reads of the rest of the node: the manifest's
// peerServe settings and the cache's hub, and the traffic gate.
#pragma once

#include <filesystem>

#include "gateway/peer_file_serving.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/traffic/traffic_gate.hpp"

namespace mrvn::model_transfer {

/// The settings of the manifest at `manifest_path` for each request, taken
/// from `manifest`'s kept snapshot (read again only when the file changed):
/// none when it cannot be read; the hub of the default download disk
/// otherwise.
gateway::PeerServeSettingsSource manifest_peer_serve_settings(std::filesystem::path manifest_path,
                                                              manifest::ManifestSummaryCachePtr manifest);

/// Waits on `gate`; yields its floor when it throttles.
gateway::TrafficGateWait traffic_gate_wait(traffic::TrafficGatePtr gate);

}  // namespace mrvn::model_transfer
