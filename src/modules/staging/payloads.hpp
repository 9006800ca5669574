// The payloads of the staging commands and the model and registry records
// they carry. Every decoder also takes the array form (the members' values
// in declaration order) and ignores unknown members, except
// `DescribeModelFilesPayload`, which refuses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "modules/staging/source_plan.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::staging {

/// A LAN registry that serves an engine image.
struct LanRegistrySource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;
  std::string servingNodeId;
  friend bool operator==(const LanRegistrySource&, const LanRegistrySource&) = default;
};

/// The model of a stage or launch request.
struct ModelRef {
  std::string hfRepo;
  std::string source;
  std::optional<cache::WeightsManifest> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> ggufFile;
  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

/// Where a stage writes: the node's primary cache or the shared origin.
enum class StageTargetStorage : std::uint8_t { Primary, Shared };

/// "primary" or "shared".
std::string_view storage_wire_name(StageTargetStorage storage);
/// "Primary" or "Shared" (log fields).
std::string_view storage_log_name(StageTargetStorage storage);

struct StageEngine {
  std::string dockerImage;
  std::optional<LanRegistrySource> source;
  friend bool operator==(const StageEngine&, const StageEngine&) = default;
};

struct StageResourcesPayload {
  ModelRef model;
  std::optional<StageEngine> engine;
  std::optional<std::string> hfToken;
  std::optional<ModelSourcePlan> sourcePlan;
  bool directDownload = false;
  StageTargetStorage targetStorage = StageTargetStorage::Primary;
  std::string operationId;
  std::optional<std::uint64_t> maxBytesPerSecond;
  std::optional<std::uint64_t> maxConnections;
};

struct StageOperationLimits {
  std::string operationId;
  std::optional<std::uint64_t> maxBytesPerSecond;
  std::uint64_t maxConnections = 0;
};

inline constexpr std::string_view kStageLimitsInvalid =
    "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";

/// The refusal text of limits that give 0 for either value, or none.
std::optional<std::string_view> check_stage_limits(const StageOperationLimits& limits);

struct ExtendStageSourcesPayload {
  std::string operationId;
  std::vector<ModelSourceRef> sources;
};

struct StageControlCommand {
  std::string operationId;
  StageTargetStorage targetStorage = StageTargetStorage::Primary;
  bool purge = false;
  std::optional<std::string> repoId;
};

inline constexpr std::string_view kPurgeNeedsRepoId = "repoId is required when purge is true";

struct DescribeModelFilesPayload {
  std::string hfRepo;
  std::string revision;
};

json::Result<LanRegistrySource> decode_json(const json::Node& node, json::Tag<LanRegistrySource>);
json::Result<ModelRef> decode_json(const json::Node& node, json::Tag<ModelRef>);
json::Result<StageTargetStorage> decode_json(const json::Node& node, json::Tag<StageTargetStorage>);
json::Result<StageEngine> decode_json(const json::Node& node, json::Tag<StageEngine>);
json::Result<StageResourcesPayload> decode_json(const json::Node& node, json::Tag<StageResourcesPayload>);
json::Result<StageOperationLimits> decode_json(const json::Node& node, json::Tag<StageOperationLimits>);
json::Result<ExtendStageSourcesPayload> decode_json(const json::Node& node, json::Tag<ExtendStageSourcesPayload>);
json::Result<StageControlCommand> decode_json(const json::Node& node, json::Tag<StageControlCommand>);
json::Result<DescribeModelFilesPayload> decode_json(const json::Node& node, json::Tag<DescribeModelFilesPayload>);

}  // namespace mrvn::staging
