// The GPU sample object shared by the live stats stream and the crash
// diagnostic, and the merge of throttle state into samples.
#pragma once

#include <vector>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"

namespace mrvn::monitor {

/// {index, name, vram_total, vram_used, ours, vram_free, utilization,
/// utilization_memory, temperature, power_draw, power_limit, then
/// clock_sm_mhz, throttle_reasons and throttle_at when set}.
json::Value gpu_sample_json(const gpu::GpuSample& sample);

/// An array of `gpu_sample_json`, in order.
json::Value gpu_samples_json(const std::vector<gpu::GpuSample>& samples);

/// When a throttle time of 0 is taken over.
enum class ThrottleTime : bool { Always, OnlyWhenSet };

/// Queries the throttle state of the GPUs of `samples` and copies each
/// answer into the sample of the same index: its reasons, its SM clock when
/// it has one, its time (see `time`). Nothing is merged when the query
/// fails. Blocking.
void merge_throttle_state(const gpu::GpuBackend& gpu, std::vector<gpu::GpuSample>& samples, ThrottleTime time);

/// The indices of `samples`, in order.
std::vector<std::uint32_t> sample_indices(const std::vector<gpu::GpuSample>& samples);

}  // namespace mrvn::monitor
