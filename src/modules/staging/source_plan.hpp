// The per-file source plan of a model (the `sourcePlan` of staging and
// launch commands): decoding checks only the shape of the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/decode.hpp"

namespace mrvn::staging {

struct ModelFileIntegrity {
  enum class Algorithm : std::uint8_t { Sha256, GitBlobSha1 };
  Algorithm algorithm = Algorithm::Sha256;
  /// Hexadecimal text as the controller sent it.
  std::string digest;

  friend bool operator==(const ModelFileIntegrity&, const ModelFileIntegrity&) = default;
};

struct OriginSource {
  friend bool operator==(const OriginSource&, const OriginSource&) = default;
};
struct PeerSource {
  std::string baseUrl;
  std::string grant;
  /// The serving node's id.
  std::optional<std::string> source;
  friend bool operator==(const PeerSource&, const PeerSource&) = default;
};
struct UpstreamSource {
  std::string url;
  friend bool operator==(const UpstreamSource&, const UpstreamSource&) = default;
};

/// Tagged by `kind`: "origin", "peer", "upstream" (index in that order).
struct ModelSourceRef {
  std::variant<OriginSource, PeerSource, UpstreamSource> value;
  friend bool operator==(const ModelSourceRef&, const ModelSourceRef&) = default;
};

struct ModelSourcePlanFile {
  std::string relPath;
  std::uint64_t sizeBytes = 0;
  ModelFileIntegrity integrity;
  std::vector<ModelSourceRef> sources;
  friend bool operator==(const ModelSourcePlanFile&, const ModelSourcePlanFile&) = default;
};

struct ModelSourcePlan {
  std::vector<ModelSourcePlanFile> files;
  friend bool operator==(const ModelSourcePlan&, const ModelSourcePlan&) = default;
};

json::Result<ModelFileIntegrity> decode_json(const json::Node& node, json::Tag<ModelFileIntegrity>);
json::Result<ModelSourceRef> decode_json(const json::Node& node, json::Tag<ModelSourceRef>);
json::Result<ModelSourcePlanFile> decode_json(const json::Node& node, json::Tag<ModelSourcePlanFile>);
json::Result<ModelSourcePlan> decode_json(const json::Node& node, json::Tag<ModelSourcePlan>);

}  // namespace mrvn::staging
