// What peer file serving reads of the rest of the node: the manifest's
// peerServe settings and the cache's hub, and the traffic gate.
#pragma once

#include <filesystem>

#include "gateway/peer_file_serving.hpp"
#include "modules/traffic/traffic_gate.hpp"

namespace mrvn::model_transfer {

/// Reads the manifest at `manifest_path` for each request: none when it
/// cannot be read; the hub of the default download disk otherwise.
gateway::PeerServeSettingsSource manifest_peer_serve_settings(std::filesystem::path manifest_path);

/// Waits on `gate`; yields its floor when it throttles.
gateway::TrafficGateWait traffic_gate_wait(traffic::TrafficGatePtr gate);

}  // namespace mrvn::model_transfer
