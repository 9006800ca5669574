// The stress kernels' launcher over the CUDA stand-in.
//
// Launch overhead: launches per second through the session's burn loop
// (parameters, error check, clock reads, adaptation) against bare driver
// calls, with the stand-in told not to compute, so that only the per-launch
// path is timed.
// Pattern check: a fill-and-check pass over a 64 MiB chunk, computed on the
// host by the stand-in, against memcmp and memchr of a buffer of that size.
// Run with the CUDA stand-in's directory on the loader path:
//   LD_LIBRARY_PATH=build/tests/fakes/cuda/lib build/bench/gpu_reintegration/stress_bench
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "modules/gpu_reintegration/cuda.hpp"

namespace {

using Json = nlohmann::json;
using namespace mrvn;
constexpr std::uint64_t kMib = 1048576;
constexpr const char* kUuid = "GPU-6c4a2f10-3e1b-4d2a-9f00-0000000000a0";

void use_scenario(bool run_kernels, std::uint64_t free) {
  const auto path = std::filesystem::temp_directory_path() / "mrvn-stress-bench.json";
  const Json scenario{{"gpus",
                       {{{"uuid", kUuid},
                         {"bus_id", "00000000:17:00.0"},
                         {"cuda", {{"sm_count", 1}, {"free", free}, {"run_kernels", run_kernels}}}}}}};
  std::ofstream(path) << scenario.dump();
  ::setenv("MRVN_FAKE_NVML_SCENARIO", path.c_str(), 1);
}

std::unique_ptr<gpu_reintegration::CudaTestSession> open(bool burn_mode) {
  auto driver = gpu::cuda_driver();
  if (!driver) throw std::runtime_error(driver.error());
  auto session =
      gpu_reintegration::open_cuda_test_session(*driver, kUuid, burn_mode, std::make_shared<rt::RealClock>());
  if (!session) throw std::runtime_error(session.error());
  return std::move(*session);
}

std::uint64_t launches() {
  void* library = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
  auto* count = reinterpret_cast<std::uint64_t (*)()>(::dlsym(library, "mrvn_fake_cuda_launch_count"));
  const std::uint64_t n = count != nullptr ? count() : 0;
  ::dlclose(library);
  return n;
}

// Items: launches. Each iteration burns for 1 ms of launches.
void BM_SessionBurnLaunch(benchmark::State& state) {
  use_scenario(false, 1ull << 30);
  auto session = open(true);
  const std::uint64_t before = launches();
  for (auto _ : state) {
    if (!session->burn(std::chrono::milliseconds(1))) state.SkipWithError("burn failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(launches() - before));
}
BENCHMARK(BM_SessionBurnLaunch);

void BM_BareLaunch(benchmark::State& state) {
  use_scenario(false, 1ull << 30);
  auto session = open(true);
  const auto& d = **gpu::cuda_driver();
  CUmodule module = nullptr;
  CUfunction burn = nullptr;
  CUdeviceptr out = 0;
  if (d.module_load_data_ex(&module, gpu_reintegration::kStressKernelsPtx, 0, nullptr, nullptr) != CUDA_SUCCESS ||
      d.module_get_function(&burn, module, "mrvn_burn") != CUDA_SUCCESS || d.mem_alloc(&out, 8 * 1024) != CUDA_SUCCESS) {
    state.SkipWithError("setup failed");
    return;
  }
  std::uint32_t iters = 256;
  void* params[] = {&out, &iters};
  for (auto _ : state) {
    d.launch_kernel(burn, 8, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr);
    d.ctx_synchronize();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  d.mem_free(out);
  d.module_unload(module);
}
BENCHMARK(BM_BareLaunch);

void BM_MemoryPass64MiB(benchmark::State& state) {
  use_scenario(true, 576 * kMib + 16 * 1024);
  auto session = open(false);
  for (auto _ : state) {
    auto mismatches = session->memory_pass(1, 0xFFFFFFFF);
    if (!mismatches || *mismatches != 0) state.SkipWithError("pass failed");
  }
  // Each pass writes and then reads every byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session->tested_bytes() * 2));
}
BENCHMARK(BM_MemoryPass64MiB)->Unit(benchmark::kMillisecond);

void BM_Memcmp64MiB(benchmark::State& state) {
  std::vector<char> a(64 * kMib, 'x');
  std::vector<char> b(64 * kMib, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.size() * 2));
}
BENCHMARK(BM_Memcmp64MiB)->Unit(benchmark::kMillisecond);

void BM_Memchr64MiB(benchmark::State& state) {
  std::vector<char> a(64 * kMib, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(a.data(), 'y', a.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_Memchr64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
