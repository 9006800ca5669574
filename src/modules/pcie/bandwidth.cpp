/*
 * Picks the GPUs for a copy-bandwidth measurement from the backend's details and runs the test off
 * the executor. busy_gpus_among and select_gpu_names each look up every requested index in the
 * details list. measure_pcie_bandwidth runs the blocking test on the blocking pool and turns any
 * exception into an error string.
 */
#include "modules/pcie/bandwidth.hpp"

#include <algorithm>
#include <exception>

#include "runtime/blocking_pool.hpp"

namespace mrvn::pcie {
namespace {

// Compared against vram_used in MiB; a GPU above it is reported as measured under load.
constexpr std::uint64_t kBusyMemoryMib = 1024;

// Linear search on the index field; the first match wins, nullptr when absent.
const gpu::GpuDetails* find_record(const std::vector<gpu::GpuDetails>& details, std::uint32_t index) {
  const auto it = std::ranges::find(details, index, &gpu::GpuDetails::index);
  return it == details.end() ? nullptr : &*it;
}

std::expected<std::vector<BandwidthResult>, std::string> run_test(BandwidthTest test, gpu::GpuBackendPtr backend,
                                                                  std::vector<BandwidthTarget> targets) {
  return test(std::move(backend), std::move(targets));
}

}  // namespace

std::expected<std::vector<BandwidthResult>, std::string> run_libcuda_bandwidth_test(
    rt::ClockPtr clock, gpu::GpuBackendPtr backend, std::vector<BandwidthTarget> targets) {
  gpu::BandwidthTestOptions options;
  // Copy timings read the injected clock instead of the system time.
  options.now = [clock = std::move(clock)] { return rt::now(clock); };
  return gpu::run_cuda_bandwidth_test(std::move(backend), std::move(targets), options);
}

std::set<std::uint32_t> busy_gpus_among(const std::vector<gpu::GpuDetails>& details,
                                        std::span<const std::uint32_t> indices) {
  std::set<std::uint32_t> busy;
  for (const auto index : indices) {
    const auto* record = find_record(details, index);
    // Strictly greater: exactly 1024 MiB is not busy, and an index with no record is never busy.
    if (record != nullptr && record->vram_used > kBusyMemoryMib) busy.insert(index);
  }
  return busy;
}

std::vector<BandwidthTarget> select_gpu_names(const std::vector<gpu::GpuDetails>& details,
                                              std::span<const std::uint32_t> indices) {
  std::vector<BandwidthTarget> targets;
  for (const auto index : indices) {
    // A repeated requested index yields a repeated target.
    if (const auto* record = find_record(details, index)) targets.push_back({index, record->pci_bus_id});
  }
  return targets;
}

boost::asio::awaitable<std::expected<std::vector<BandwidthResult>, std::string>> measure_pcie_bandwidth(
    std::vector<BandwidthTarget> targets, gpu::GpuBackendPtr backend, BandwidthTest test) {
  std::string failure;
  try {
    auto run = rt::offload(&run_test, std::move(test), std::move(backend), std::move(targets));
    // Exceptions thrown by the test, or by cancellation of this await, are caught below.
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // E.g. a std::runtime_error("boom") gives "bandwidth measurement task failed: boom".
  co_return std::unexpected("bandwidth measurement task failed: " + failure);
}

}  // namespace mrvn::pcie
