// The live GPU stream: worker:gpu_stats every 2 s while the controller
// watches.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::monitor {

inline constexpr std::string_view kGpuStatsEvent = "worker:gpu_stats";

/// The GPU samples of one tick: every GPU (none when sampling fails) with
/// "ours" set for the claimed indices and the throttle state merged in
/// (nothing merged when that query fails).
std::vector<gpu::GpuSample> read_live_samples(const gpu::GpuBackend& gpu, const std::set<std::uint32_t>& claimed);

/// {nodeId, gpus, engineSamples (the latest of `engines`, by workload)}.
json::Value gpu_stats_payload(const std::string& node_id, const std::vector<gpu::GpuSample>& samples,
                              const EngineSamples& engines);

/// A worker:gpu_stats (samples of `gpu`) now and every 2 s until aborted;
/// ends by itself once the outbound channel is closed.
[[nodiscard]] boost::asio::awaitable<void> run_gpu_stats(rt::ClockPtr clock, module::ModuleContextPtr ctx,
                                                        gpu::GpuBackendPtr gpu, EngineSamplesPtr engines,
                                                        gpu::GpuClaimRegistryPtr gpu_claims);

}  // namespace mrvn::monitor
