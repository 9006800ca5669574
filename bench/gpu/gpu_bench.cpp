// Cost per call over the NVML stand-in (8 GPUs joined by NVLink), the
// stand-in's own lookups included: an upper bound for what a poll of
// inventory, samples or details adds on top of the driver's time.
#include "support/build_paths.hpp"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gpu/nvml_gpu_backend.hpp"

namespace {

using Json = nlohmann::json;
using mrvn::gpu::NvmlGpuBackend;

// Builds the backend once, on the first call, through a function-local static; every benchmark
// after that shares the same backend and scenario, so setup is never timed.
std::shared_ptr<NvmlGpuBackend> backend_with_eight_gpus() {
  static const std::shared_ptr<NvmlGpuBackend> backend = [] {
    Json gpus = Json::array();
    for (int i = 0; i < 8; ++i) {
      char bus_id[32];
      // Bus IDs run from 00000000:10:00.0 for i = 0 to 00000000:17:00.0 for i = 7; the two hex
      // digits fit the 32-byte buffer with room to spare.
      std::snprintf(bus_id, sizeof bus_id, "00000000:%02X:00.0", 0x10 + i);
      gpus.push_back({{"name", "NVIDIA H100"},
                      {"uuid", "GPU-" + std::to_string(i)},
                      {"bus_id", bus_id},
                      {"memory", {{"total", 85'899'345'920ull}, {"used", 1ull << 30}, {"free", 84ull << 30}}},
                      {"utilization", {{"gpu", 50}, {"memory", 20}}},
                      {"temperature", 60},
                      {"power_usage_mw", 400'000},
                      {"enforced_limit_mw", 700'000},
                      {"limit_constraints_mw", {200'000, 700'000}},
                      {"clocks", {{"graphics", 1700}, {"sm", 1700}, {"memory", 2600}}},
                      {"max_clocks", {{"graphics", 1980}, {"sm", 1980}, {"memory", 2600}}},
                      {"compute_capability", {9, 0}}});
    }
    // Runs only after all eight entries exist, since each link names its peer by the bus ID set in
    // the first loop.
    for (int i = 0; i < 8; ++i) {
      Json links = Json::array();
      for (int j = 0; j < 8; ++j) {
        // Each GPU gets seven links in state 1, one to every other GPU, so all eight are joined
        // pairwise.
        if (j != i) links.push_back({{"state", 1}, {"remote_bus_id", gpus[j]["bus_id"]}});
      }
      gpus[i]["nvlinks"] = links;
    }
    // The scenario file and its environment variable are written before open, with setenv's
    // overwrite flag replacing any earlier value.
    const auto path = std::filesystem::temp_directory_path() / "mrvn-gpu-bench-scenario.json";
    std::ofstream(path) << Json{{"driver_version", "550.54.15"}, {"gpus", gpus}}.dump();
    ::setenv("MRVN_FAKE_NVML_SCENARIO", path.c_str(), 1);
    return NvmlGpuBackend::open(mrvn::build_paths::fake_nvml_library);
  }();
  return backend;
}

void BM_Inventory(benchmark::State& state) {
  const auto backend = backend_with_eight_gpus();
  // DoNotOptimize keeps the returned inventory from being discarded, so each iteration performs a
  // whole call.
  for (auto _ : state) benchmark::DoNotOptimize(backend->inventory());
}
BENCHMARK(BM_Inventory);

void BM_SampleGpus(benchmark::State& state) {
  const auto backend = backend_with_eight_gpus();
  for (auto _ : state) benchmark::DoNotOptimize(backend->sample_gpus());
}
BENCHMARK(BM_SampleGpus);

void BM_GpuDetails(benchmark::State& state) {
  const auto backend = backend_with_eight_gpus();
  for (auto _ : state) benchmark::DoNotOptimize(backend->gpu_details());
}
BENCHMARK(BM_GpuDetails);

}  // namespace

BENCHMARK_MAIN();
