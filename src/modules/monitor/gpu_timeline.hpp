// The GPU timeline task: every 5 s it samples the GPUs and the engines'
// metrics, announces GPU events, keeps the latest engine samples for the
// live stream, and once a minute sends what it collected as
// worker:gpu_timeline.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_metrics/engine_sample.hpp"
#include "engine_metrics/host_memory.hpp"
#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/monitor/gpu_events.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::monitor {

inline constexpr std::string_view kGpuTimelineEvent = "worker:gpu_timeline";
/// Ticks between two timelines (5 s each).
inline constexpr std::uint32_t kTicksPerTimeline = 12;

/// What the GPUs said at one tick; failed queries count as empty.
struct GpuReadings {
  /// The error of `gpu_count`, none on success.
  std::optional<std::string> count_error;
  /// As `read_live_samples` gives them (throttle state merged in).
  std::vector<gpu::GpuSample> samples;
};

GpuReadings read_gpu_readings(const gpu::GpuBackend& gpu);

/// One GPU at one tick.
struct TimelineSample {
  std::int64_t ts = 0;
  std::uint32_t gpuIndex = 0;
  double util = 0;
  double utilMem = 0;
  std::uint64_t vramUsed = 0;
  bool ours = false;
  double temp = 0;
  double power = 0;
  double powerLimit = 0;
  std::optional<std::uint32_t> clockSm;
  std::uint64_t throttleBits = 0;
};

json::Value timeline_sample_json(const TimelineSample& sample);

/// The OR of the NVML bits of the named throttle reasons (unknown names add
/// nothing).
std::uint64_t throttle_bits(const std::vector<std::string>& reasons);

/// The state of one connection's timeline task.
class GpuTimeline {
 public:
  explicit GpuTimeline(module::ModuleContextPtr ctx);

  /// Starts the next tick; its time in Unix milliseconds.
  std::int64_t begin_tick();
  std::uint32_t tick() const { return tick_; }

  /// Announces what changed and buffers one timeline sample per GPU.
  void observe_gpus(const GpuReadings& readings, const std::set<std::uint32_t>& claimed, std::int64_t now_ms);

  /// Buffers this tick's engine samples.
  void add_engine_samples(const std::vector<engine_metrics::EngineSample>& samples);

  /// Whether this tick sends the timeline (every twelfth tick, when
  /// anything was collected).
  bool timeline_due() const;

  /// The distinct GPU indices of the buffered samples, ascending.
  std::vector<std::uint32_t> buffered_gpu_indices() const;

  /// Sends worker:gpu_timeline and empties both buffers.
  void send_timeline(const std::vector<gpu::GpuHealthSample>& health, const engine_metrics::HostMemory& host,
                     std::int64_t sampled_at_ms);

 private:
  module::ModuleContextPtr ctx_;
  std::uint32_t tick_ = 0;
  GpuEventTracker events_;
  std::vector<TimelineSample> gpu_buffer_;
  std::vector<engine_metrics::EngineSample> engine_buffer_;
};

/// The task body; never ends by itself.
[[nodiscard]] boost::asio::awaitable<void> run_gpu_timeline(rt::ClockPtr clock, module::ModuleContextPtr ctx,
                                                           gpu::GpuBackendPtr gpu, EngineSamplesPtr engines,
                                                           gpu::GpuClaimRegistryPtr gpu_claims);

}  // namespace mrvn::monitor
