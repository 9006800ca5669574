// The engine and GPU-health samples of the GPU telemetry and their JSON
// forms, and the metrics dialects of the engines the worker launches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_records.hpp"
#include "json/value.hpp"

namespace mrvn::engine_metrics {

/// One engine's metrics sample (members named as their JSON keys).
struct EngineSample {
  /// The sample time as the sampler stamps it (Unix milliseconds).
  std::int64_t ts = 0;
  std::string workloadId;
  std::vector<std::uint32_t> gpuIds;
  /// KV-cache usage in percent (0 to 100).
  std::optional<double> kvCachePct;
  std::optional<std::uint64_t> numRunning;
  std::optional<std::uint64_t> numWaiting;

  friend bool operator==(const EngineSample&, const EngineSample&) = default;
};

/// Adds "engineSamples" to `object` (always, possibly []): per sample "ts",
/// "workloadId", "gpuIds", then "kvCachePct", "numRunning", "numWaiting"
/// each only when known.
void serialize_engine_samples_field(json::Value& object, std::span<const EngineSample> samples);

/// Adds "health" to `object` (always, possibly []): per GPU "gpuIndex",
/// "sampledAt", "eccCorrectedAggregate", "eccUncorrectedAggregate",
/// "retiredPagesSingleBit", "retiredPagesDoubleBit", "retiredPagesPending",
/// "pcieReplayCounter", unknown values as null.
void serialize_gpu_health_field(json::Value& object, std::span<const gpu::GpuHealthSample> health);

/// The metric names an engine publishes, one of four known dialects.
enum class EngineMetricsProfile : std::uint8_t {
  VllmV0_26_0,
  VllmV0_8_5,
  SglangV0_5_17Cu129,
  SglangV0_4_5Cu124,
};

struct EngineMetricNames {
  /// A fraction from 0 to 1.
  std::string_view kv_cache;
  std::string_view running;
  std::string_view waiting;
};

EngineMetricNames engine_metric_names(EngineMetricsProfile profile);

/// The dialect of an engine family ("vllm", "sglang", any ASCII case) and an
/// image reference: the image's tag (after the last ":" unless a "/" follows
/// it; a "@digest" is ignored) must be one of the known versions. Nothing
/// for an unknown pair or an image without a tag.
std::optional<EngineMetricsProfile> classify_engine_metrics_profile(std::string_view engine_family,
                                                                    std::string_view image);

/// The sample an engine's metrics text gives: kvCachePct = 100 x the
/// KV-cache metric when it lies in [0, 1]; numRunning and numWaiting by
/// `metric_value_as_u64`; each the largest value over all series.
EngineSample engine_sample_from_metrics(std::string_view text, EngineMetricsProfile profile, std::int64_t ts,
                                        std::string workload_id, std::vector<std::uint32_t> gpu_ids);

}  // namespace mrvn::engine_metrics
