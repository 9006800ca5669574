/*
 * Decodes the staging command payloads from JSON nodes and provides the storage name helpers and
 * the limit check. Each struct decoder makes a local `out`, registers its members on a
 * `json::ObjectReader` with required or optional fields, and then calls `finish`. `finish` runs
 * the reader over the node and moves `out` back only on success. `StageTargetStorage` is decoded
 * by hand from either its string form or its single-key object form.
 */
#include "modules/staging/payloads.hpp"

namespace mrvn::staging {

namespace {

/// Reads `node` into `out` through `reader`.
template <class T>
json::Result<T> finish(json::ObjectReader& reader, const json::Node& node, T& out) {
  // The reader writes into `out`'s members through the bindings made before `finish`, so `out`
  // must still be alive here. On failure, the reader's error is returned and the partly filled
  // `out` is discarded.
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(out);
}

}  // namespace

std::string_view storage_wire_name(StageTargetStorage storage) {
  // Any storage other than Primary is named "shared".
  return storage == StageTargetStorage::Primary ? "primary" : "shared";
}

std::string_view storage_log_name(StageTargetStorage storage) {
  return storage == StageTargetStorage::Primary ? "Primary" : "Shared";
}

std::optional<std::string_view> check_stage_limits(const StageOperationLimits& limits) {
  // A null or absent byte rate passes. Example: `maxBytesPerSecond` 0 is refused, and so is
  // `maxConnections` 0, while {absent, 4} passes.
  if ((limits.maxBytesPerSecond && *limits.maxBytesPerSecond == 0) || limits.maxConnections == 0) {
    return kStageLimitsInvalid;
  }
  return std::nullopt;
}

json::Result<LanRegistrySource> decode_json(const json::Node& node, json::Tag<LanRegistrySource>) {
  LanRegistrySource out;
  json::ObjectReader r("struct LanRegistrySource");
  // All four members are required. `port` decodes into a 16-bit field.
  r.required("host", out.host).required("port", out.port).required("grant", out.grant).required("servingNodeId",
                                                                                               out.servingNodeId);
  return finish(r, node, out);
}

json::Result<ModelRef> decode_json(const json::Node& node, json::Tag<ModelRef>) {
  ModelRef out;
  json::ObjectReader r("struct ModelRef");
  // Only `manifest`, `revision` and `ggufFile` may be absent.
  r.required("hfRepo", out.hfRepo)
      .required("source", out.source)
      .optional("manifest", out.manifest)
      .required("downloadable", out.downloadable)
      .optional("revision", out.revision)
      .optional("ggufFile", out.ggufFile);
  return finish(r, node, out);
}

json::Result<StageTargetStorage> decode_json(const json::Node& node, json::Tag<StageTargetStorage>) {
  const auto& v = node.value();
  if (v.is_string()) {
    // The index follows the list order: 0 is "primary" and 1 is "shared".
    auto index = json::read_choice(node, {"primary", "shared"});
    if (!index) return std::unexpected(std::move(index.error()));
    return *index == 0 ? StageTargetStorage::Primary : StageTargetStorage::Shared;
  }
  if (v.is_object()) {
    // Accepts only a one-key object whose value is null, such as {"shared": null}.
    if (v.size() != 1 || !v.begin().value().is_null()) return std::unexpected(node.invalid_type("map with a single key"));
    const std::string& key = v.begin().key();
    if (key == "primary") return StageTargetStorage::Primary;
    if (key == "shared") return StageTargetStorage::Shared;
    return std::unexpected(node.error("unknown variant `" + key + "`, expected one of `primary`, `shared`"));
  }
  // Any other JSON type, such as a number or an array, is refused.
  return std::unexpected(node.invalid_type("string or map"));
}

json::Result<StageEngine> decode_json(const json::Node& node, json::Tag<StageEngine>) {
  StageEngine out;
  json::ObjectReader r("struct StageEngine");
  r.accept_array_form().required("dockerImage", out.dockerImage).optional("source", out.source);
  return finish(r, node, out);
}

json::Result<StageResourcesPayload> decode_json(const json::Node& node, json::Tag<StageResourcesPayload>) {
  StageResourcesPayload out;
  json::ObjectReader r("struct StageResourcesPayload");
  // The registration order must follow the struct's declaration order, because the array form
  // reads values by position.
  r.accept_array_form()
      .required("model", out.model)
      .optional("engine", out.engine)
      .optional("hfToken", out.hfToken)
      .optional("sourcePlan", out.sourcePlan)
      .optional("directDownload", out.directDownload)
      .required("targetStorage", out.targetStorage)
      .required("operationId", out.operationId)
      .optional("maxBytesPerSecond", out.maxBytesPerSecond)
      .optional("maxConnections", out.maxConnections);
  return finish(r, node, out);
}

json::Result<StageOperationLimits> decode_json(const json::Node& node, json::Tag<StageOperationLimits>) {
  StageOperationLimits out;
  json::ObjectReader r("struct StageOperationLimits");
  // The decoder rejects only a missing `maxConnections`. A zero is left for `check_stage_limits`
  // to refuse.
  r.accept_array_form()
      .required("operationId", out.operationId)
      .optional("maxBytesPerSecond", out.maxBytesPerSecond)
      .required("maxConnections", out.maxConnections);
  return finish(r, node, out);
}

json::Result<ExtendStageSourcesPayload> decode_json(const json::Node& node, json::Tag<ExtendStageSourcesPayload>) {
  ExtendStageSourcesPayload out;
  json::ObjectReader r("struct ExtendStageSourcesPayload");
  r.accept_array_form().required("operationId", out.operationId).required("sources", out.sources);
  return finish(r, node, out);
}

json::Result<StageControlCommand> decode_json(const json::Node& node, json::Tag<StageControlCommand>) {
  StageControlCommand out;
  json::ObjectReader r("struct StageControlCommand");
  // Absent `purge` stays false. Nothing here requires `repoId` when `purge` is true.
  r.accept_array_form()
      .required("operationId", out.operationId)
      .required("targetStorage", out.targetStorage)
      .optional("purge", out.purge)
      .optional("repoId", out.repoId);
  return finish(r, node, out);
}

json::Result<DescribeModelFilesPayload> decode_json(const json::Node& node, json::Tag<DescribeModelFilesPayload>) {
  DescribeModelFilesPayload out;
  json::ObjectReader r("struct DescribeModelFilesPayload");
  // `refuse_unknown` makes any extra member an error, unlike the other decoders here.
  r.accept_array_form().refuse_unknown().required("hfRepo", out.hfRepo).required("revision", out.revision);
  return finish(r, node, out);
}

}  // namespace mrvn::staging
