/*
 * Serializes GPU samples to JSON and merges a separate throttle query into them. The merge issues
 * one backend query for all sample indices and matches the answers to samples by index, not by
 * position.
 */
#include "modules/monitor/gpu_sample_json.hpp"

namespace mrvn::monitor {

json::Value gpu_sample_json(const gpu::GpuSample& s) {
  json::Value o = json::Value::object();
  o["index"] = s.index;
  o["name"] = s.name;
  o["vram_total"] = s.vram_total;
  o["vram_used"] = s.vram_used;
  o["ours"] = s.ours;
  o["vram_free"] = s.vram_free;
  o["utilization"] = s.utilization;
  o["utilization_memory"] = s.utilization_memory;
  o["temperature"] = s.temperature;
  o["power_draw"] = s.power_draw;
  o["power_limit"] = s.power_limit;
  if (s.clock_sm_mhz) o["clock_sm_mhz"] = *s.clock_sm_mhz;
  if (s.throttle_reasons) o["throttle_reasons"] = *s.throttle_reasons;
  // A throttle time of 0 is still written when set.
  if (s.throttle_at) o["throttle_at"] = *s.throttle_at;
  return o;
}

json::Value gpu_samples_json(const std::vector<gpu::GpuSample>& samples) {
  json::Value list = json::Value::array();
  for (const auto& s : samples) list.push_back(gpu_sample_json(s));
  return list;
}

void merge_throttle_state(const gpu::GpuBackend& gpu, std::vector<gpu::GpuSample>& samples, ThrottleTime time) {
  const auto throttle = gpu.throttle_state(sample_indices(samples));
  // On failure the samples keep whatever throttle fields they already had.
  if (!throttle) return;
  for (auto& sample : samples) {
    // Only the first answer with the sample's index is used, and later duplicates are ignored.
    for (const auto& t : *throttle) {
      if (t.index != sample.index) continue;
      sample.throttle_reasons = t.reasons;
      // An answer without an SM clock leaves the sample's existing clock.
      if (t.sm_clock_mhz) sample.clock_sm_mhz = t.sm_clock_mhz;
      // With OnlyWhenSet a time of 0 keeps the previous throttle_at, while Always writes the 0.
      if (time == ThrottleTime::Always || t.sampled_at_ms > 0) sample.throttle_at = t.sampled_at_ms;
      break;
    }
  }
}

std::vector<std::uint32_t> sample_indices(const std::vector<gpu::GpuSample>& samples) {
  std::vector<std::uint32_t> indices;
  indices.reserve(samples.size());
  for (const auto& s : samples) indices.push_back(s.index);
  return indices;
}

}  // namespace mrvn::monitor
