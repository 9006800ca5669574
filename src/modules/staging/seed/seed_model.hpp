// `cmd:seed_model_to_origin`: publishes a repository this node holds
// complete in its primary cache to the cluster's shared origin, after
// checking the origin (writable, not yet holding it, enough space) and the
// local copy (complete, the expected revision or manifest).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/decode.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::staging {

struct SeedModelPayload {
  std::string hfRepo;
  std::optional<std::string> revision;
  std::optional<cache::WeightsManifest> manifest;
};

json::Result<SeedModelPayload> decode_json(const json::Node& node, json::Tag<SeedModelPayload>);

/// The bytes per second a seed moves: max(aggregateMiBps, 1) MiB/s of the
/// node manifest's `peerServe`; 1 MiB/s when the manifest cannot be read.
std::uint64_t seed_rate_limit(const std::filesystem::path& manifest_path);

/// The whole command: the reply object, or the failure with its kind code
/// where it has one. Repository bytes are paced behind `gate`.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> seed_model_to_origin(module::ModuleContextPtr ctx,
                                                                                json::Value payload,
                                                                                traffic::TrafficGatePtr gate,
                                                                                cache::CacheTablesPtr tables);

}  // namespace mrvn::staging
