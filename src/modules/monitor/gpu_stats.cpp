/*
 * Drives the live GPU stream. On each 2 s tick it collects the claimed indices, samples the GPUs
 * on the blocking pool, and emits nodeId, the GPU samples and the latest engine samples. It only
 * reads EngineSamples; the timeline task does the probing.
 */
#include "modules/monitor/gpu_stats.hpp"

#include <chrono>

#include "engine_metrics/engine_sample.hpp"
#include "module/worker_events.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/monitor/gpu_sample_json.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace mrvn::monitor {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kStatsPeriod = 2s;

// Arguments are taken by value because the call runs on the blocking pool. A null backend gives an
// empty list.
std::vector<gpu::GpuSample> read_for_tick(gpu::GpuBackendPtr gpu, std::set<std::uint32_t> claimed) {
  if (!gpu) return {};
  return read_live_samples(*gpu, claimed);
}

}  // namespace

std::vector<gpu::GpuSample> read_live_samples(const gpu::GpuBackend& gpu, const std::set<std::uint32_t>& claimed) {
  auto sampled = gpu.sample_gpus();
  if (!sampled) return {};
  std::vector<gpu::GpuSample> samples = std::move(*sampled);
  // With no GPUs there is nothing to mark, so the throttle query is skipped.
  if (samples.empty()) return samples;
  for (auto& s : samples) s.ours = claimed.contains(s.index);
  // OnlyWhenSet keeps a throttle time of 0 from overwriting throttle_at.
  merge_throttle_state(gpu, samples, ThrottleTime::OnlyWhenSet);
  return samples;
}

json::Value gpu_stats_payload(const std::string& node_id, const std::vector<gpu::GpuSample>& samples,
                              const EngineSamples& engines) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = node_id;
  payload["gpus"] = gpu_samples_json(samples);
  engine_metrics::serialize_engine_samples_field(payload, engines.copy_latest());
  return payload;
}

boost::asio::awaitable<void> run_gpu_stats(rt::ClockPtr clock, module::ModuleContextPtr ctx, gpu::GpuBackendPtr gpu,
                                           EngineSamplesPtr engines, gpu::GpuClaimRegistryPtr gpu_claims) {
  rt::Interval interval(std::move(clock), kStatsPeriod);
  for (;;) {
    co_await interval.tick();
    // Checked after each wait, so a closed channel is noticed at the next tick.
    if (ctx->outbound.is_closed()) co_return;
    // Collected before offloading, so "ours" reflects the claims at the start of the tick.
    std::set<std::uint32_t> claimed = gpu_claims->collect_claimed_indices();
    std::vector<gpu::GpuSample> samples = co_await rt::offload(read_for_tick, gpu, std::move(claimed));
    module::emit_worker_event(ctx->outbound, kGpuStatsEvent, gpu_stats_payload(ctx->node_id, samples, *engines));
  }
}

}  // namespace mrvn::monitor
