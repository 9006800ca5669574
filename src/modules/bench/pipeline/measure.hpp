// What a benchmark job measures of the node before its runs: the first
// GPU's clock and power profile, the PCIe probe and the CPU cores.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"
#include "modules/bench/pipeline/job.hpp"
#include "modules/bench/wire/messages.hpp"
#include "modules/pcie/bandwidth.hpp"

namespace mrvn::bench {

/// The GPU indices among `gpu_ids` (ids outside 0..2^32-1 name no GPU).
std::vector<std::uint32_t> gpu_indices_of(const std::vector<std::int64_t>& gpu_ids);

/// The clock and power profile of the first GPU; none for an empty list or
/// when the backend fails.
std::optional<BenchGpuTelemetry> first_gpu_telemetry(const gpu::GpuBackend& gpu,
                                                     const std::vector<std::int64_t>& gpu_ids);

/// The slowest link and throughput over the measured GPUs: the smallest
/// generation and width under load, the smallest of either direction.
void apply_bandwidth_results(BenchJobParams& params, const std::vector<gpu::BandwidthResult>& results);

/// The PCIe probe (unless MRVN_BENCH_PCIE_PROBE is exactly "0"): skipped
/// when the details cannot be read, no GPU of the list has one, or one of
/// them is busy (more than 1024 MiB in use). No `test`: the CUDA driver's,
/// timed on `clock`.
boost::asio::awaitable<void> probe_pcie(BenchJobParams& params, gpu::GpuBackendPtr gpu,
                                        std::vector<std::int64_t> gpu_ids, pcie::BandwidthTest test,
                                        rt::ClockPtr clock);

}  // namespace mrvn::bench
