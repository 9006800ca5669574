/*
 * Turns a job's GPU ids into backend indices and gathers what the node measures before the
 * benchmark runs. first_gpu_telemetry reads only the first listed GPU. probe_pcie checks the
 * opt-out variable, the backend's details and busy GPUs before it runs a bandwidth test, then
 * folds the per-GPU results into BenchJobParams through apply_bandwidth_results, which keeps the
 * minimum of each figure.
 */
#include "modules/bench/pipeline/measure.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lib/env.hpp"

namespace mrvn::bench {

std::vector<std::uint32_t> gpu_indices_of(const std::vector<std::int64_t>& gpu_ids) {
  std::vector<std::uint32_t> out;
  for (const std::int64_t id : gpu_ids) {
    // Ids that gpu_index_of rejects are dropped, not kept as gaps, so the result can be shorter
    // than `gpu_ids` and its positions need not match.
    if (auto index = gpu_index_of(id)) out.push_back(*index);
  }
  return out;
}

std::optional<BenchGpuTelemetry> first_gpu_telemetry(const gpu::GpuBackend& gpu,
                                                     const std::vector<std::int64_t>& gpu_ids) {
  if (gpu_ids.empty()) return std::nullopt;
  // Only the front id counts: if it names no GPU the result is none, even when later ids would be
  // valid.
  const auto index = gpu_index_of(gpu_ids.front());
  if (!index) return std::nullopt;
  return gpu.clock_power_profile(*index);
}

namespace {

/// `candidate` when it is smaller, or `current` is NaN or unset.
void keep_smaller(std::optional<double>& current, double candidate) {
  // A NaN reading is stored only into an empty slot, and a later real value replaces it: unset,
  // NaN, 10.0 ends at 10.0, while 12.0 then NaN stays 12.0.
  if (std::isnan(candidate)) {
    if (!current) current = candidate;
    return;
  }
  if (!current || std::isnan(*current) || candidate < *current) current = candidate;
}

}  // namespace

void apply_bandwidth_results(BenchJobParams& params, const std::vector<gpu::BandwidthResult>& results) {
  for (const auto& r : results) {
    if (r.link_under_load) {
      const auto [generation, width] = *r.link_under_load;
      // Generation and width are minimised separately, so links (4, x8) and (3, x16) give gen 3
      // and width 8, a pair no single GPU has.
      if (!params.pcieMinGen || generation < *params.pcieMinGen) params.pcieMinGen = generation;
      if (!params.pcieMinWidth || width < *params.pcieMinWidth) params.pcieMinWidth = width;
    }
    // Both directions feed the one bandwidth figure: h2d 12.5 and d2h 11.0 leave 11.0.
    if (r.h2d_gbps) keep_smaller(params.pcieBandwidthGbps, *r.h2d_gbps);
    if (r.d2h_gbps) keep_smaller(params.pcieBandwidthGbps, *r.d2h_gbps);
  }
}

boost::asio::awaitable<void> probe_pcie(BenchJobParams& params, gpu::GpuBackendPtr gpu,
                                        std::vector<std::int64_t> gpu_ids, pcie::BandwidthTest test,
                                        rt::ClockPtr clock) {
  if (env::read_env_nonempty("MRVN_BENCH_PCIE_PROBE") == "0") co_return;
  if (!gpu) co_return;
  auto details = gpu->gpu_details();
  if (!details) co_return;
  const std::vector<std::uint32_t> indices = gpu_indices_of(gpu_ids);
  std::vector<pcie::BandwidthTarget> targets = pcie::select_gpu_names(*details, indices);
  if (targets.empty()) co_return;
  // One busy GPU anywhere in the list skips the whole probe and leaves every PCIe field unset.
  if (!pcie::busy_gpus_among(*details, indices).empty()) co_return;
  if (!test) {
    test = [clock = std::move(clock)](gpu::GpuBackendPtr backend, std::vector<pcie::BandwidthTarget> targets) {
      return pcie::run_libcuda_bandwidth_test(clock, std::move(backend), std::move(targets));
    };
  }
  auto measured = co_await pcie::measure_pcie_bandwidth(std::move(targets), gpu, std::move(test));
  // A failed measurement leaves `params` as it was.
  if (!measured) co_return;
  apply_bandwidth_results(params, *measured);
}

}  // namespace mrvn::bench
