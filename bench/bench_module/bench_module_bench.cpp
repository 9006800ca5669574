// The bench module's own costs, each against what an operator would do by
// hand in the same run:
//   BM_PipelineRuns / BM_ShellLoopAnchor: a job of 10 runs of a trivial
//     signed program through the module (stand-in launch and engine, no
//     settling pause) against a shell loop of `minisign -V` and the program;
//   BM_StageProgram / BM_MinisignInstallAnchor: verification and staging
//     of a 100 MB program against `minisign -V` plus `install -m 0700`;
//   BM_ProgressReporterCpu / BM_IdleCpuAnchor: the process's CPU time over
//     a window with 100 jobs whose programs sleep, against the same window
//     idle (MRVN_BENCH_WINDOW_S, default 300).
// Files live in a private directory under MRVN_BENCH_DIR (default
// /var/tmp), removed at the end.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "handover/minisign_tool.hpp"
#include "json/parse.hpp"
#include "lib/build_info.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/spawn.hpp"
#include "module/ws_message.hpp"
#include "modules/bench/binary/binary.hpp"
#include "modules/bench/bench_module.hpp"
#include "modules/bench/wire/messages.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrvn;

constexpr int kRuns = 10;

// Spawns argv[0], looked up through PATH, with stdin from the null device, and waits for it;
// returns the exit code, -1 when the child ended by a signal, and throws when it cannot be
// started.
int run(const std::vector<std::string>& argv) {
  SpawnRequest request;
  request.program = argv.front();
  request.search_path = true;
  request.argv = argv;
  request.stdin_null = true;
  const auto pid = spawn_program(request);
  if (!pid) throw std::runtime_error("cannot start " + argv.front());
  int status = 0;
  // Retries waitpid for as long as it returns an error, such as an interrupted wait, before the
  // status is read.
  while (::waitpid(*pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall-clock time in nanoseconds: it must share a clock with the `date +%s%N` stamps the programs
// append to the exit log, which a steady clock would not.
std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// User plus system CPU time of this process, all threads, from getrusage(RUSAGE_SELF); the CPU
// time of child programs is not counted.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// A private directory with a key pair, removed at the end.
struct Workspace {
  // Holds every file the benchmarks write; removed with all its contents when the workspace is
  // destroyed.
  fs::path dir;
  test::MinisignKeys keys;
  // mkdtemp fills in the XXXXXX of the template in place, which is why it writes into templ's
  // buffer; throws if no directory can be made under the base.
  Workspace() {
    const std::string base = env::read_env_nonempty("MRVN_BENCH_DIR").value_or("/var/tmp");
    std::string templ = (fs::path(base) / "mrvn-bench-module.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a directory under " + base);
    dir = templ;
  }
  // The error_code overload is used so that a failing removal cannot throw from the destructor.
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  /// Writes `text` as an executable at `name` and signs it for this build.
  fs::path signed_program(const std::string& name, const std::string& text) const {
    // The temporary ofstream is closed at the end of its statement, so the text is on disk before
    // chmod and signing.
    const fs::path path = dir / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0700);
    // The signature's comment carries build_id(), tying the program to this build.
    keys.sign(path.string(), "gpu-morvane-bench@" + std::string(build_id()));
    return path;
  }
};

// One workspace for the whole process, made on first use: the large program is written once for
// both staging benchmarks, and the directory is removed at exit.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// The engine of every job is up and stays up; stopping it does nothing.
class IdleEngine final : public bench::BenchEngineControl {
 public:
  // Sleeps a day and reports no stop, so for any realistic benchmark the pipeline sees its engine
  // stay up.
  asio::awaitable<std::optional<bench::EngineStopEvent>> wait_stopped(std::string) const override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
  asio::awaitable<bool> is_alive(std::string) const override { co_return true; }
  asio::awaitable<std::optional<std::string>> log_excerpt(std::string) const override { co_return std::nullopt; }
  asio::awaitable<void> stop_and_remove(std::string) const override { co_return; }
};

asio::awaitable<module::ModuleResult> launched(json::Value, module::ModuleContextPtr) {
  co_return json::parse(R"({"workloadId":"w","dockerContainerId":"c","apiPort":8123,"engineHost":"127.0.0.1"})")
      .value();
}

/// A module whose jobs launch at once against an engine that stays up.
struct Module {
  // Every event the module emits arrives here; the benchmarks read it as they go or drain it.
  rt::Channel<module::WsMessage> events = rt::make_channel<module::WsMessage>(1 << 16);
  module::WorkerModulePtr module;
  // settle is zero so no pause falls between runs; the progress period is 30 s in BM_PipelineRuns
  // and bench::kProgressPeriod elsewhere.
  Module(const std::string& key, rt::Duration progress_period) {
    auto services = std::make_shared<bench::BenchPipelineServices>();
    services->launch = &launched;
    services->engine = [] { return std::make_shared<IdleEngine>(); };
    services->settle = std::chrono::milliseconds(0);
    services->progress_period = progress_period;
    bench::BenchModuleSetup setup{.signing_key = key,
                                  .busy_gpus = std::make_shared<bench::BenchBusyGpus>(),
                                  .pipeline = services,
                                  .clock = rt::process_clock()};
    module = bench::new_bench_module(std::move(setup));
  }
  // The fields are given by position, so they must follow ModuleContext's declaration order: node
  // id, two empty fields, the runtime directory, an empty field, the event sender, a reconnect
  // notifier, the executor and the clock.
  module::ModuleContextPtr context(asio::any_io_executor ex, const fs::path& runtime_dir) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        "node-1", {}, {}, runtime_dir, {}, events.sender, std::make_shared<rt::Notify>(), ex, rt::process_clock()});
  }
};

// Builds a job with `runs` entries whose result ids count up from first_result; job_payload(3,
// 300, 2) gives runs with resultId 300 and 301, both under benchmarkId 3.
std::string job_payload(std::int64_t benchmark, std::int64_t first_result, int runs) {
  std::string list;
  for (int i = 0; i < runs; ++i) {
    if (!list.empty()) list += ",";
    list += R"({"benchmarkId":)" + std::to_string(benchmark) + R"(,"resultId":)" +
            std::to_string(first_result + i) + R"(,"loadProfile":"p"})";
  }
  return R"({"runs":[)" + list + R"(],"recipeId":1,"engine":{"dockerImage":"img"},"model":{"hfRepo":"o/m"},"gpuIds":[]})";
}

// Nearest rank with rounding over a sorted copy; 0 when empty. For 10 values, p = 0.5 gives index
// 0.5*9+0.5 = 5 (the sixth smallest) and p = 0.99 gives 9.41, so index 9, the largest.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// ---------------------------------------------------------------------------
// Per-run overhead

constexpr std::string_view kTrivialProgram = R"(#!/bin/sh
echo '{"event":"result","columns":{"ttft_ms":1},"metrics":{}}'
date +%s%N >> "$MRVN_BENCH_EXIT_LOG"
)";

// Each iteration runs one job of kRuns runs and records three times: command to first progress
// event, gaps between consecutive completion events, and each program's exit to its completion
// event.
void BM_PipelineRuns(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path program = w.signed_program("trivial", std::string(kTrivialProgram));
  const fs::path runtime_dir = w.dir / "run";
  const fs::path exit_log = w.dir / "exits";
  fs::create_directories(runtime_dir);
  test::ScopedEnv env;
  env.set("MRVN_BENCH_BIN", program.string());
  env.unset("MRVN_BENCH_SIG");
  env.set("MRVN_BENCH_EXEC_DIR", (w.dir / "exec").string());
  env.set("MRVN_BENCH_EXIT_LOG", exit_log.string());
  Module m(w.keys.public_key(), std::chrono::seconds(30));
  std::vector<double> per_run_ms, first_progress_ms, exit_to_complete_ms;
  std::int64_t job = 0;
  for (auto _ : state) {
    // Emptied per iteration so that the i-th exit stamp read back belongs to this job's i-th
    // completion.
    fs::remove(exit_log);
    // Job ids rise per iteration, and result ids start at job*100, so job 2 uses result ids 200 to
    // 209 and no two jobs share one.
    ++job;
    std::vector<std::int64_t> arrivals;
    std::int64_t sent = 0;
    std::int64_t first_progress = 0;
    test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto ctx = m.context(ex, runtime_dir);
          json::Value body = json::parse(job_payload(job, job * 100, kRuns)).value();
          std::string type = "cmd:run_benchmark";
          sent = realtime_ns();
          auto reply = co_await m.module->handle(std::move(type), std::move(body), ctx);
          if (!reply) throw std::runtime_error(reply.error().to_string());
          // Until the job's last event, its cleanup phase.
          for (bool cleaned = false; !cleaned;) {
            auto next = co_await m.events.receiver.recv();
            if (!next) throw std::runtime_error("event channel closed");
            const std::int64_t at = realtime_ns();
            if (next->type == bench::kBenchmarkProgressEvent) {
              if (first_progress == 0) first_progress = at;
              cleaned = module::payload_of(*next)["phase"] == "cleanup";
            }
            if (next->type == bench::kBenchmarkCompleteEvent) arrivals.push_back(at);
          }
        },
        test::AsyncOptions{.deadline = std::chrono::minutes(10), .threads = 2});
    first_progress_ms.push_back(static_cast<double>(first_progress - sent) / 1e6);
    // Starts at 1 because only gaps are kept: 10 completions give 9 per-run times.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      per_run_ms.push_back(static_cast<double>(arrivals[i] - arrivals[i - 1]) / 1e6);
    }
    std::ifstream exits(exit_log);
    std::vector<std::int64_t> exited;
    for (std::int64_t ns = 0; exits >> ns;) exited.push_back(ns);
    // Pairs exit stamps and completions by position, up to the shorter list; both are in realtime
    // nanoseconds.
    for (std::size_t i = 0; i < exited.size() && i < arrivals.size(); ++i) {
      exit_to_complete_ms.push_back(static_cast<double>(arrivals[i] - exited[i]) / 1e6);
    }
  }
  state.counters["run_p50_ms"] = percentile(per_run_ms, 0.5);
  state.counters["first_progress_p50_ms"] = percentile(first_progress_ms, 0.5);
  state.counters["first_progress_p99_ms"] = percentile(first_progress_ms, 0.99);
  state.counters["exit_to_complete_p50_ms"] = percentile(exit_to_complete_ms, 0.5);
  state.counters["exit_to_complete_p99_ms"] = percentile(exit_to_complete_ms, 0.99);
}

// Anchor: one shell loop that verifies and runs the same program kRuns times; the per-run figure
// is the loop's time divided by kRuns.
void BM_ShellLoopAnchor(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path program = w.signed_program("trivial-anchor", std::string(kTrivialProgram));
  const fs::path pub = w.keys.public_key_file();
  const std::string loop = "for i in $(seq " + std::to_string(kRuns) + "); do minisign -V -q -p '" + pub.string() +
                           "' -m '" + program.string() + "' && '" + program.string() +
                           "' --job /dev/null > /dev/null || exit 1; done";
  test::ScopedEnv env;
  // The program appends its exit stamp to this variable's path, so /dev/null discards it here.
  env.set("MRVN_BENCH_EXIT_LOG", "/dev/null");
  std::vector<double> per_run_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (run({"/bin/sh", "-c", loop}) != 0) state.SkipWithError("the shell loop failed");
    per_run_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                         kRuns);
  }
  state.counters["run_p50_ms"] = percentile(per_run_ms, 0.5);
}

// ---------------------------------------------------------------------------
// Verification and staging of a large program

fs::path large_program(Workspace& w) {
  // An existing file is reused, so the program is made and signed once for both staging
  // benchmarks.
  const fs::path path = w.dir / "large";
  if (fs::exists(path)) return path;
  // Size from MRVN_BENCH_PROGRAM_BYTES when it parses as a decimal, else 100,000,000 bytes.
  const std::uint64_t size = env::read_env_nonempty("MRVN_BENCH_PROGRAM_BYTES")
                                 .and_then([](const std::string& v) { return env::parse_decimal_u64(v); })
                                 .value_or(100'000'000);
  std::ofstream out(path, std::ios::binary);
  // A fixed seed makes the content the same on every run.
  std::mt19937_64 random(7);
  // A buffer of 131072 words, 1,048,576 bytes, refilled with random words before each write.
  std::vector<std::uint64_t> piece(1u << 17);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& word : piece) word = random();
    // The last write is cut to what is left: 100,000,000 bytes are 95 full pieces (99,614,720)
    // plus 385,280.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() * 8, size - done));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  // Closed before signing so the signature covers every byte written.
  out.close();
  w.keys.sign(path.string(), "gpu-morvane-bench@" + std::string(build_id()));
  return path;
}

// Times verification and staging through prepare_bench_executable; removing the staged copy is
// left out of the timing.
void BM_StageProgram(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path program = large_program(w);
  test::ScopedEnv env;
  env.set("MRVN_BENCH_BIN", program.string());
  env.unset("MRVN_BENCH_SIG");
  env.set("MRVN_BENCH_EXEC_DIR", (w.dir / "exec-large").string());
  Module m(w.keys.public_key(), bench::kProgressPeriod);
  for (auto _ : state) {
    auto staged = test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::expected<bench::StagedProgram, std::string>> {
          auto ctx = m.context(ex, w.dir);
          std::optional<std::string> key = w.keys.public_key();
          co_return co_await bench::prepare_bench_executable(std::move(key), ctx);
        },
        test::AsyncOptions{.deadline = std::chrono::minutes(10)});
    if (!staged) {
      state.SkipWithError(staged.error().c_str());
      break;
    }
    state.PauseTiming();
    staged->remove();
    state.ResumeTiming();
  }
  // Iterations times the file size, so the report shows throughput as well as time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(program)));
}

// Anchor: `minisign -V` then `install -m 0700` of the same file, the copy removed untimed.
void BM_MinisignInstallAnchor(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path program = large_program(w);
  const fs::path pub = w.keys.public_key_file();
  const fs::path dest = w.dir / "installed";
  for (auto _ : state) {
    if (run({"minisign", "-V", "-q", "-p", pub.string(), "-m", program.string()}) != 0 ||
        run({"install", "-m", "0700", program.string(), dest.string()}) != 0) {
      state.SkipWithError("minisign -V or install failed");
      break;
    }
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(program)));
}

// ---------------------------------------------------------------------------
// The 30 s progress reporter of many long jobs

constexpr std::string_view kSleepingProgram = R"(#!/bin/sh
: > "$MRVN_BENCH_STARTED_DIR/$$"
exec sleep 100000
)";

// Counts directory entries; on an error, such as a missing directory, it returns the count so far.
std::size_t files_in(fs::path dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// MRVN_BENCH_WINDOW_S when it parses, else 300 s; both the window and the run's deadline read it.
std::chrono::seconds window() {
  return std::chrono::seconds(env::read_env_nonempty("MRVN_BENCH_WINDOW_S")
                                  .and_then([](const std::string& v) { return env::parse_decimal_u64(v); })
                                  .value_or(300));
}

// Starts `jobs` one-run jobs whose programs each drop a file named after their PID and then sleep,
// waits until all have started, then measures this process's CPU time over the window while
// counting events; zero jobs gives the idle baseline.
void cpu_over_window(benchmark::State& state, int jobs) {
  Workspace& w = workspace();
  const fs::path program = w.signed_program("sleeper", std::string(kSleepingProgram));
  const fs::path runtime_dir = w.dir / "run-sleep";
  fs::create_directories(runtime_dir);
  test::ScopedEnv env;
  env.set("MRVN_BENCH_BIN", program.string());
  env.unset("MRVN_BENCH_SIG");
  env.set("MRVN_BENCH_EXEC_DIR", (w.dir / "exec-sleep").string());
  const fs::path started = w.dir / "started";
  env.set("MRVN_BENCH_STARTED_DIR", started.string());
  for (auto _ : state) {
    // Cleared each iteration so the count reflects only this iteration's programs.
    fs::remove_all(started);
    fs::create_directories(started);
    // A fresh module per iteration, so no jobs carry over.
    Module m(w.keys.public_key(), bench::kProgressPeriod);
    double cpu = 0;
    std::int64_t events = 0;
    test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto ctx = m.context(ex, runtime_dir);
          for (int j = 0; j < jobs; ++j) {
            json::Value body = json::parse(job_payload(1000 + j, 100'000 + j, 1)).value();
            std::string type = "cmd:run_benchmark";
            auto reply = co_await m.module->handle(std::move(type), std::move(body), ctx);
            if (!reply) throw std::runtime_error(reply.error().to_string());
          }
          // Every program started: the jobs are in their long run.
          while (co_await rt::offload(&files_in, started) < static_cast<std::size_t>(jobs)) {
            while (m.events.receiver.try_recv()) {
            }
            co_await rt::sleep_for(std::chrono::milliseconds(100));
          }
          // Taken only once every program runs, so start-up cost stays outside the measured CPU
          // time.
          const double before = cpu_seconds();
          const auto until = std::chrono::steady_clock::now() + window();
          while (std::chrono::steady_clock::now() < until) {
            // The one-second timeout lets the loop check the deadline even when no event comes;
            // only received messages are counted.
            auto next = co_await rt::with_timeout(std::chrono::seconds(1), m.events.receiver.recv());
            if (next && *next) ++events;
          }
          cpu = cpu_seconds() - before;
          // Shutdown comes after the measurement, so its cost is not in cpu_ms.
          co_await m.module->on_shutdown();
        },
        test::AsyncOptions{.deadline = window() + std::chrono::minutes(5), .threads = 2});
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["events"] = static_cast<double>(events);
  }
}

// 100 sleeping jobs against none: the CPU difference is what the progress reporting and job upkeep
// cost.
void BM_ProgressReporterCpu(benchmark::State& state) { cpu_over_window(state, 100); }
void BM_IdleCpuAnchor(benchmark::State& state) { cpu_over_window(state, 0); }

// Real time, since most of the work happens in child processes and other threads that CPU time of
// this thread would miss.
BENCHMARK(BM_PipelineRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ShellLoopAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StageProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MinisignInstallAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ProgressReporterCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleCpuAnchor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
