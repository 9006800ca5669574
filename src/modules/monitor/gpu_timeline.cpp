/*
 * Runs the 5 s GPU timeline task. Each tick reads GPU count and samples on the blocking pool and
 * feeds them to the event tracker, which emits change events at once. It buffers one
 * TimelineSample per GPU, then runs an engine probe round and buffers that round's samples. On
 * every kTicksPerTimeline-th tick with something buffered, it reads memory health and host memory,
 * sends the whole buffer as one worker:gpu_timeline and clears it. The GpuTimeline lives in the
 * coroutine, so its buffers and event state belong to this task alone.
 */
#include "modules/monitor/gpu_timeline.hpp"

#include <algorithm>
#include <chrono>

#include "gpu/gpu_records.hpp"
#include "module/worker_events.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/monitor/gpu_stats.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace mrvn::monitor {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kTimelineTickPeriod = 5s;

GpuReadings read_for_tick(gpu::GpuBackendPtr gpu) {
  // A null backend becomes a count error, so observe_library emits gpu_error once and no samples
  // are read.
  if (!gpu) return GpuReadings{.count_error = std::string("NVML unavailable")};
  return read_gpu_readings(*gpu);
}

struct TimelineExtras {
  std::vector<gpu::GpuHealthSample> health;
  engine_metrics::HostMemory host;
  std::int64_t sampled_at_ms = 0;
};

TimelineExtras read_timeline_extras(gpu::GpuBackendPtr gpu, std::vector<std::uint32_t> indices) {
  TimelineExtras extras;
  extras.host = engine_metrics::read_host_memory_gib();
  // Stamped before the health query runs.
  extras.sampled_at_ms = module::unix_time_millis();
  if (gpu) {
    // A failed health query leaves `health` empty, and send_timeline then omits that field.
    if (auto health = gpu->memory_health(indices)) extras.health = std::move(*health);
  }
  return extras;
}

}  // namespace

GpuReadings read_gpu_readings(const gpu::GpuBackend& gpu) {
  GpuReadings r;
  // The count error is recorded, but sampling is still attempted independently.
  if (auto count = gpu.gpu_count(); !count) r.count_error = std::move(count.error());
  // An empty claim set here; "ours" is decided later, in observe_gpus.
  r.samples = read_live_samples(gpu, {});
  return r;
}

json::Value timeline_sample_json(const TimelineSample& s) {
  json::Value o = json::Value::object();
  o["ts"] = s.ts;
  o["gpuIndex"] = s.gpuIndex;
  o["util"] = s.util;
  o["utilMem"] = s.utilMem;
  o["vramUsed"] = s.vramUsed;
  o["ours"] = s.ours;
  o["temp"] = s.temp;
  o["power"] = s.power;
  o["powerLimit"] = s.powerLimit;
  o["clockSm"] = s.clockSm ? json::Value(*s.clockSm) : json::Value(nullptr);
  o["throttleBits"] = s.throttleBits;
  return o;
}

// Unknown names add no bit, and repeated names are harmless because bits are ORed.
std::uint64_t throttle_bits(const std::vector<std::string>& reasons) {
  std::uint64_t bits = 0;
  for (const auto& name : reasons) {
    for (const auto& reason : gpu::kThrottleReasons) {
      if (reason.name == name) bits |= reason.bit;
    }
  }
  return bits;
}

GpuTimeline::GpuTimeline(module::ModuleContextPtr ctx) : ctx_(std::move(ctx)) {}

std::int64_t GpuTimeline::begin_tick() {
  // Counted before reading, so the first tick is 1 and the first send can come only on tick
  // kTicksPerTimeline.
  ++tick_;
  return module::unix_time_millis();
}

void GpuTimeline::observe_gpus(const GpuReadings& readings, const std::set<std::uint32_t>& claimed,
                               std::int64_t now_ms) {
  if (auto event = events_.observe_library(readings.count_error)) emit_gpu_event(*ctx_, *event);
  // Static so that a sample without reasons can be bound by reference; it counts as unthrottled.
  static const std::vector<std::string> kNoReasons;
  for (const auto& sample : readings.samples) {
    const std::vector<std::string>& reasons = sample.throttle_reasons ? *sample.throttle_reasons : kNoReasons;
    if (auto event = events_.observe_throttle(sample.index, reasons)) emit_gpu_event(*ctx_, *event);
    if (auto event = events_.observe_temperature(sample.index, sample.temperature)) emit_gpu_event(*ctx_, *event);

    TimelineSample t;
    t.ts = now_ms;
    t.gpuIndex = sample.index;
    t.util = sample.utilization;
    t.utilMem = sample.utilization_memory;
    t.vramUsed = sample.vram_used;
    t.ours = claimed.contains(sample.index);
    t.temp = sample.temperature;
    t.power = sample.power_draw;
    t.powerLimit = sample.power_limit;
    t.clockSm = sample.clock_sm_mhz;
    t.throttleBits = throttle_bits(reasons);
    gpu_buffer_.push_back(t);
  }
}

void GpuTimeline::add_engine_samples(const std::vector<engine_metrics::EngineSample>& samples) {
  engine_buffer_.insert(engine_buffer_.end(), samples.begin(), samples.end());
}

bool GpuTimeline::timeline_due() const {
  // A boundary tick with empty buffers sends nothing, and the buffers then wait for the next
  // boundary.
  return tick_ % kTicksPerTimeline == 0 && (!gpu_buffer_.empty() || !engine_buffer_.empty());
}

std::vector<std::uint32_t> GpuTimeline::buffered_gpu_indices() const {
  std::vector<std::uint32_t> indices;
  for (const auto& s : gpu_buffer_) indices.push_back(s.gpuIndex);
  std::sort(indices.begin(), indices.end());
  // Deduplicated because the buffer holds one sample per GPU per tick, and each GPU's health
  // should be queried once.
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

void GpuTimeline::send_timeline(const std::vector<gpu::GpuHealthSample>& health,
                                const engine_metrics::HostMemory& host, std::int64_t sampled_at_ms) {
  json::Value samples = json::Value::array();
  for (const auto& s : gpu_buffer_) samples.push_back(timeline_sample_json(s));
  json::Value payload = json::Value::object();
  payload["nodeId"] = ctx_->node_id;
  payload["samples"] = std::move(samples);
  engine_metrics::serialize_engine_samples_field(payload, engine_buffer_);
  if (!health.empty()) engine_metrics::serialize_gpu_health_field(payload, health);
  payload["ramUsedGb"] = host.used;
  payload["ramFreeGb"] = host.free;
  payload["resourcesSampledAt"] = sampled_at_ms;
  // Cleared before the emit below, whatever becomes of it, so the next timeline starts empty.
  gpu_buffer_.clear();
  engine_buffer_.clear();
  module::emit_worker_event(ctx_->outbound, kGpuTimelineEvent, std::move(payload));
}

boost::asio::awaitable<void> run_gpu_timeline(rt::ClockPtr clock, module::ModuleContextPtr ctx,
                                              gpu::GpuBackendPtr gpu, EngineSamplesPtr engines,
                                              gpu::GpuClaimRegistryPtr gpu_claims) {
  GpuTimeline timeline(ctx);
  rt::Interval interval(std::move(clock), kTimelineTickPeriod);
  for (;;) {
    co_await interval.tick();
    const std::int64_t now_ms = timeline.begin_tick();
    GpuReadings readings = co_await rt::offload(read_for_tick, gpu);
    std::set<std::uint32_t> claimed;
    // Claims are read only when samples exist, since "ours" is otherwise unused.
    if (!readings.samples.empty()) claimed = gpu_claims->collect_claimed_indices();
    timeline.observe_gpus(readings, claimed, now_ms);
    // Stamped with the tick's time, so the tick's engine and GPU samples share a timestamp. This
    // may wait on the shared probe lock.
    std::vector<engine_metrics::EngineSample> engine_samples = co_await engines->probe(now_ms);
    timeline.add_engine_samples(engine_samples);
    if (timeline.timeline_due()) {
      // The indices are read before send_timeline clears the buffer.
      TimelineExtras extras = co_await rt::offload(read_timeline_extras, gpu, timeline.buffered_gpu_indices());
      timeline.send_timeline(extras.health, extras.host, extras.sampled_at_ms);
    }
  }
}

}  // namespace mrvn::monitor
