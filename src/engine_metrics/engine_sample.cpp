/*
 * Maps engine images to metric profiles, reads a profile's three Prometheus metrics into an
 * EngineSample, and writes samples and GPU health records as JSON arrays. Classification yields a
 * profile only for the exact family and tag pairs in kProfiles. The profile then picks the metric
 * names that engine_sample_from_metrics looks up.
 */
#include "engine_metrics/engine_sample.hpp"

#include <array>

#include "engine_metrics/prometheus.hpp"
#include "lib/text.hpp"

namespace mrvn::engine_metrics {

namespace {

template <class T>
json::Value or_null(const std::optional<T>& value) {
  // An absent value becomes JSON null, so every health key is present. Engine samples instead omit
  // absent metrics.
  return value ? json::Value(*value) : json::Value(nullptr);
}

struct ProfileRow {
  std::string_view family;
  std::string_view tag;
  EngineMetricsProfile profile;
};

// The family is compared after lowercasing; the tag must match exactly.
constexpr std::array<ProfileRow, 4> kProfiles = {{
    {"vllm", "v0.26.0", EngineMetricsProfile::VllmV0_26_0},
    {"vllm", "v0.8.5", EngineMetricsProfile::VllmV0_8_5},
    {"sglang", "v0.5.17-cu129", EngineMetricsProfile::SglangV0_5_17Cu129},
    {"sglang", "v0.4.5-cu124", EngineMetricsProfile::SglangV0_4_5Cu124},
}};

}  // namespace

// Any earlier "engineSamples" member of the object is replaced, and a metric left unset is omitted
// from its item.
void serialize_engine_samples_field(json::Value& object, std::span<const EngineSample> samples) {
  json::Value list = json::Value::array();
  for (const EngineSample& s : samples) {
    json::Value item = json::Value::object();
    item["ts"] = s.ts;
    item["workloadId"] = s.workloadId;
    item["gpuIds"] = s.gpuIds;
    if (s.kvCachePct) item["kvCachePct"] = *s.kvCachePct;
    if (s.numRunning) item["numRunning"] = *s.numRunning;
    if (s.numWaiting) item["numWaiting"] = *s.numWaiting;
    list.push_back(std::move(item));
  }
  object["engineSamples"] = std::move(list);
}

void serialize_gpu_health_field(json::Value& object, std::span<const gpu::GpuHealthSample> health) {
  json::Value list = json::Value::array();
  for (const gpu::GpuHealthSample& h : health) {
    json::Value item = json::Value::object();
    item["gpuIndex"] = h.gpuIndex;
    item["sampledAt"] = h.sampledAt;
    item["eccCorrectedAggregate"] = or_null(h.eccCorrectedAggregate);
    item["eccUncorrectedAggregate"] = or_null(h.eccUncorrectedAggregate);
    item["retiredPagesSingleBit"] = or_null(h.retiredPagesSingleBit);
    item["retiredPagesDoubleBit"] = or_null(h.retiredPagesDoubleBit);
    item["retiredPagesPending"] = or_null(h.retiredPagesPending);
    item["pcieReplayCounter"] = or_null(h.pcieReplayCounter);
    list.push_back(std::move(item));
  }
  object["health"] = std::move(list);
}

// Both sglang profiles share names, and the vllm profiles differ only in the KV cache metric.
EngineMetricNames engine_metric_names(EngineMetricsProfile profile) {
  switch (profile) {
    case EngineMetricsProfile::VllmV0_26_0:
      return {"vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsProfile::VllmV0_8_5:
      return {"vllm:gpu_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsProfile::SglangV0_5_17Cu129:
    case EngineMetricsProfile::SglangV0_4_5Cu124:
      return {"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
  }
  // Every listed profile returns above; this is reached only for a value outside the enumeration,
  // which gets empty names.
  return {};
}

std::optional<EngineMetricsProfile> classify_engine_metrics_profile(std::string_view engine_family,
                                                                    std::string_view image) {
  // The digest is cut first, so "vllm/vllm-openai:v0.8.5@sha256:..." yields the tag "v0.8.5".
  image = image.substr(0, image.find('@'));
  const std::size_t colon = image.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t slash = image.rfind('/');
  // A colon before the last slash belongs to a registry port: "registry:5000/app" has no tag and
  // gets nothing.
  if (slash != std::string_view::npos && slash > colon) return std::nullopt;
  const std::string_view tag = image.substr(colon + 1);
  // Only the family is lowercased: "VLLM" matches, but the tag "V0.8.5" does not.
  const std::string family = text::ascii_lower(engine_family);
  for (const ProfileRow& row : kProfiles) {
    if (row.family == family && row.tag == tag) return row.profile;
  }
  return std::nullopt;
}

EngineSample engine_sample_from_metrics(std::string_view text, EngineMetricsProfile profile, std::int64_t ts,
                                        std::string workload_id, std::vector<std::uint32_t> gpu_ids) {
  const EngineMetricNames names = engine_metric_names(profile);
  EngineSample sample;
  sample.ts = ts;
  sample.workloadId = std::move(workload_id);
  sample.gpuIds = std::move(gpu_ids);
  const std::array<std::string_view, 3> wanted = {names.kv_cache, names.running, names.waiting};
  // One result is returned per wanted name, in the order of `wanted`.
  const std::vector<std::optional<double>> found = max_prometheus_metrics(text, wanted);
  // The KV cache value must be a fraction from 0 to 1: 0.42 becomes 42, while 1.5 or a negative
  // value leaves kvCachePct empty.
  if (const std::optional<double>& kv = found[0]; kv && *kv >= 0 && *kv <= 1) sample.kvCachePct = *kv * 100;
  sample.numRunning = metric_value_as_u64(found[1]);
  sample.numWaiting = metric_value_as_u64(found[2]);
  return sample;
}

}  // namespace mrvn::engine_metrics
