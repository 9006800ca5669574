// GPU telemetry cost with eight stand-in GPUs: NVML calls and time per tick
// of the live stream, the timeline and the heartbeat; and the error-report
// store recording from many threads at once.
#include "support/build_paths.hpp"
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gpu/nvml_gpu_backend.hpp"
#include "json/write.hpp"
#include "lib/error_reports.hpp"
#include "modules/monitor/gpu_stats.hpp"
#include "modules/monitor/gpu_timeline.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/monitor/heartbeat.hpp"
#include "runtime/channel.hpp"

namespace {

using Json = nlohmann::json;
using namespace mrvn;

// The backend over the NVML stand-in, which counts the calls made to it.
std::shared_ptr<gpu::NvmlGpuBackend> backend_with_eight_gpus() {
  // The backend is built once per process by this lambda, at the first call, so every benchmark
  // here shares one backend and one scenario file; the scenario's environment variable is set
  // before the library is opened.
  static const std::shared_ptr<gpu::NvmlGpuBackend> backend = [] {
    Json gpus = Json::array();
    // Eight GPUs with identical readings that differ only in uuid, from "GPU-0" to "GPU-7".
    for (int i = 0; i < 8; ++i) {
      gpus.push_back({{"name", "NVIDIA H100"},
                      {"uuid", "GPU-" + std::to_string(i)},
                      {"memory", {{"total", 85'899'345'920ull}, {"used", 1ull << 30}, {"free", 84ull << 30}}},
                      {"utilization", {{"gpu", 50}, {"memory", 20}}},
                      {"temperature", 60},
                      {"power_usage_mw", 400'000},
                      {"enforced_limit_mw", 700'000},
                      {"clocks", {{"graphics", 1700}, {"sm", 1700}, {"memory", 2600}}},
                      {"throttle_reasons", 4},
                      {"ecc", {{"corrected", 1}, {"uncorrected", 0}}},
                      {"retired_pages", {{"single_bit", 0}, {"double_bit", 0}}},
                      {"retired_pages_pending", 0},
                      {"pcie_replay", 0}});
    }
    // The scenario goes to the system temp directory under a fixed name, so each run overwrites
    // the file, and it is left in place afterwards.
    const auto path = std::filesystem::temp_directory_path() / "mrvn-monitor-bench-scenario.json";
    std::ofstream(path) << Json{{"driver_version", "550.54.15"}, {"gpus", gpus}}.dump();
    ::setenv("MRVN_FAKE_NVML_SCENARIO", path.c_str(), 1);
    return gpu::NvmlGpuBackend::open(mrvn::build_paths::fake_nvml_library);
  }();
  return backend;
}

std::uint64_t nvml_calls() {
  // The counter function is looked up once and cached; RTLD_NOLOAD only finds a library that is
  // already loaded, so the first call must come after backend_with_eight_gpus has opened it, as
  // measure_ticks does, or nullptr is cached for good.
  static const auto count = [] {
    void* library = ::dlopen(mrvn::build_paths::fake_nvml_library, RTLD_NOW | RTLD_NOLOAD);
    return library == nullptr ? nullptr
                              : reinterpret_cast<std::uint64_t (*)()>(::dlsym(library, "mrvn_fake_nvml_call_count"));
  }();
  // With no library or symbol this is 0, which makes nvml_calls_per_tick read 0.
  return count == nullptr ? 0 : count();
}

// Runs `tick` per iteration and reports the NVML calls each made.
template <class Tick>
void measure_ticks(benchmark::State& state, Tick tick) {
  const auto backend = backend_with_eight_gpus();
  if (!backend->available()) {
    state.SkipWithError("the NVML stand-in did not load");
    return;
  }
  // The warm-up tick runs before the counter snapshot, so its one-time loading calls are excluded
  // from the per-tick figure.
  tick(*backend);  // first use loads the memory-query handle
  const std::uint64_t before = nvml_calls();
  for (auto _ : state) tick(*backend);
  // The delta divided by the iterations: for example, 800 calls over 100 iterations reports 8
  // calls per tick.
  state.counters["nvml_calls_per_tick"] =
      static_cast<double>(nvml_calls() - before) / static_cast<double>(state.iterations());
}

void BM_LiveStatsTick(benchmark::State& state) {
  const monitor::EngineSamples engines(std::make_shared<engine_metrics::EngineMetricsRegistry>());
  measure_ticks(state, [&engines](const gpu::GpuBackend& gpu) {
    // Each tick reads the samples, builds the payload and serializes it, so the JSON writing is
    // part of the measured cost.
    auto payload = monitor::gpu_stats_payload("node", monitor::read_live_samples(gpu, {}), engines);
    benchmark::DoNotOptimize(json::write_compact(payload));
  });
}
BENCHMARK(BM_LiveStatsTick);

void BM_TimelineTick(benchmark::State& state) {
  auto channel = rt::make_channel<module::WsMessage>(1);
  module::ModuleContext ctx{.node_id = "node", .config = {}, .manifest_path = {}, .runtime_dir = {},
                            .session_started = {}, .outbound = channel.sender,
                            .reconnect = nullptr, .executor = {}, .clock = rt::process_clock()};
  monitor::GpuTimeline timeline(module::share_module_context(ctx));
  measure_ticks(state, [&timeline](const gpu::GpuBackend& gpu) {
    const auto now = timeline.begin_tick();
    timeline.observe_gpus(monitor::read_gpu_readings(gpu), {}, now);
    // Only every kTicksPerTimeline-th tick queries memory health and sends the timeline, so that
    // cost is spread over the ticks in between.
    if (timeline.tick() % monitor::kTicksPerTimeline == 0) {
      benchmark::DoNotOptimize(gpu.memory_health(timeline.buffered_gpu_indices()));
      timeline.send_timeline({}, {}, now);
    }
  });
}
BENCHMARK(BM_TimelineTick);

void BM_HeartbeatTick(benchmark::State& state) {
  docker::ContainerSnapshotStore containers;
  staging::CacheStatusStore cache_status;
  measure_ticks(state, [&containers, &cache_status](const gpu::GpuBackend& gpu) {
    // When the count holds a value, the heartbeat gets nullopt; otherwise it gets the count's
    // error.
    auto count = gpu.gpu_count();
    auto payload = monitor::heartbeat_payload("node", 1, count ? std::nullopt : std::optional(count.error()),
                                              containers, cache_status);
    benchmark::DoNotOptimize(json::write_compact(payload));
  });
}
BENCHMARK(BM_HeartbeatTick);

// Recording from every thread; the drops are the recordings that found the
// store busy.
void BM_RecordErrorReport(benchmark::State& state) {
  // Only thread 0 clears the store; the timed loop starts all threads together, so the clearing
  // comes before any recording.
  if (state.thread_index() == 0) error_reports::reset_for_test();
  // With distinct set, each thread records under its own name; otherwise every thread records
  // under "shared".
  const bool distinct = state.range(0) != 0;
  const std::string name = "thread-" + std::to_string(state.thread_index());
  std::uint64_t stored = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string_view this_name = distinct ? std::string_view(name) : std::string_view("shared");
    // A false return is a recording that found the store busy, counted below as dropped.
    stored += error_reports::record_error_report(error_reports::Tag::Docker, this_name, "connection refused",
                                                 {"frame"}) ? 1 : 0;
    ++i;
  }
  // Each thread's drop percentage is averaged over the threads, and the i == 0 guard avoids
  // dividing by zero; 950 stored of 1,000 gives 5%.
  state.counters["dropped_pct"] = benchmark::Counter(
      100.0 * static_cast<double>(i - stored) / static_cast<double>(i == 0 ? 1 : i), benchmark::Counter::kAvgThreads);
}
// Six runs: distinct 0 and 1, each with 1, 4 and 16 threads, timed in real time because the
// threads contend.
BENCHMARK(BM_RecordErrorReport)->ArgName("distinct")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
