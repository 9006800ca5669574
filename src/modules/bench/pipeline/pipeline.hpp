// One benchmark job from start to cleanup: telemetry and probe, the runs'
// corpora, the engine launch, the runs one after another and the removal
// of the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"
#include "module/worker_module.hpp"
#include "modules/bench/engine/engine_control.hpp"
#include "modules/bench/pipeline/cancel.hpp"
#include "modules/bench/pipeline/run.hpp"
#include "modules/bench/wire/payloads.hpp"
#include "modules/pcie/bandwidth.hpp"
#include "runtime/clock.hpp"

namespace mrvn::bench {

inline constexpr rt::Duration kSettlePause = std::chrono::seconds(5);

/// The staging module's "cmd:launch_recipe" handler, called in process.
using LaunchRecipeFn =
    std::function<boost::asio::awaitable<module::ModuleResult>(json::Value payload, module::ModuleContextPtr ctx)>;

/// What every job of the process uses.
struct BenchPipelineServices {
  gpu::GpuBackendPtr gpu;
  /// None: every launch fails as unavailable.
  LaunchRecipeFn launch;
  /// The engine control of a job (by the runtime that launches its engine).
  std::function<BenchEngineControlPtr()> engine;
  /// The bandwidth test of the PCIe probe (none: the CUDA driver's).
  pcie::BandwidthTest bandwidth_test;
  /// Where sysfs lists the PCI devices (AER counters).
  std::filesystem::path pci_devices_root = std::filesystem::path(pcie::kPciDevicesRoot);
  /// None: `prepare_bench_executable`.
  PrepareExecutableFn prepare_executable;
  rt::Duration settle = kSettlePause;
  rt::Duration progress_period = kProgressPeriod;
};

using BenchPipelineServicesPtr = std::shared_ptr<const BenchPipelineServices>;

/// One admitted job, handed to the pipeline, which owns it from then on.
struct BenchJob {
  RunBenchmarkPayload payload;
  BenchGpuGuard gpus;
  std::optional<std::string> signing_key;
  module::ModuleContextPtr ctx;
  BenchCancelStatePtr cancel;
};

/// The launch payload of a job (keys in their fixed order).
json::Value bench_launch_payload(const RunBenchmarkPayload& payload, const std::vector<std::int64_t>& gpu_ids);

/// Runs the job to its end: every run is reported once, the engine is
/// removed, the GPUs are released. No result: failures are the runs'.
boost::asio::awaitable<void> run_benchmark_pipeline(BenchPipelineServicesPtr services, std::shared_ptr<BenchJob> job);

}  // namespace mrvn::bench
