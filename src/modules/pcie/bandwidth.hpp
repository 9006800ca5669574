// Host-to-device and device-to-host copy bandwidth of the node's GPUs: the
// records of a measurement, the choice of GPUs and the run on the blocking
// pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/cuda_bw.hpp"
#include "gpu/gpu_backend.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::pcie {

using gpu::BandwidthResult;
using gpu::BandwidthTarget;

/// The in-process bandwidth test: blocking; one result per target, in
/// target order, or the error text when the driver cannot be used at all.
using BandwidthTest = std::function<std::expected<std::vector<BandwidthResult>, std::string>(
    gpu::GpuBackendPtr backend, std::vector<BandwidthTarget> targets)>;

/// The CUDA bandwidth test of the driver library "libcuda.so.1", its
/// copies timed on `clock`.
std::expected<std::vector<BandwidthResult>, std::string> run_libcuda_bandwidth_test(
    rt::ClockPtr clock, gpu::GpuBackendPtr backend, std::vector<BandwidthTarget> targets);

/// The requested indices whose GPU uses more than 1024 MiB of memory.
std::set<std::uint32_t> busy_gpus_among(const std::vector<gpu::GpuDetails>& details,
                                        std::span<const std::uint32_t> indices);

/// The targets for the requested indices, in request order; indices
/// without a record are left out.
std::vector<BandwidthTarget> select_gpu_names(const std::vector<gpu::GpuDetails>& details,
                                              std::span<const std::uint32_t> indices);

/// Runs `test` for `targets` on the blocking pool; a test that throws or is
/// cancelled gives "bandwidth measurement task failed: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<BandwidthResult>, std::string>>
measure_pcie_bandwidth(std::vector<BandwidthTarget> targets, gpu::GpuBackendPtr backend, BandwidthTest test);

}  // namespace mrvn::pcie
