// One execution of the benchmark program against the job's engine: job
// file, verified program, output read while cancellation and the engine's
// stop are listened to, and the facts its end leaves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"
#include "module/worker_module.hpp"
#include "modules/bench/binary/binary.hpp"
#include "modules/bench/engine/engine_control.hpp"
#include "modules/bench/pipeline/cancel.hpp"
#include "modules/bench/pipeline/job.hpp"
#include "modules/bench/pipeline/outcome.hpp"
#include "modules/bench/pipeline/progress.hpp"
#include "modules/bench/wire/payloads.hpp"

namespace mrvn::bench {

/// The launched engine as the launch reply gives it.
struct EngineSession {
  std::string container_id;
  std::uint16_t api_port = 0;
  std::string engine_host;
};

/// A run with the directory of its staged corpus.
struct PreparedRun {
  BenchRun run;
  std::optional<std::filesystem::path> corpus_dir;
};

/// Resolves, verifies and stages the program for one run.
using PrepareExecutableFn = std::function<boost::asio::awaitable<std::expected<StagedProgram, std::string>>(
    std::optional<std::string> signing_key, module::ModuleContextPtr ctx)>;

/// The AER totals over the job's GPUs; none for an empty list (a job that
/// holds no GPU is never blamed for another's errors).
using AerReader = std::function<std::optional<pcie::AerTotals>(const std::vector<std::uint32_t>& indices)>;

/// What every run of one job shares.
struct BenchRunSetup {
  module::ModuleContextPtr ctx;
  std::shared_ptr<const RunBenchmarkPayload> payload;
  std::vector<std::int64_t> gpu_ids;
  BenchJobParams params;
  std::optional<std::string> signing_key;
  BenchCancelStatePtr cancel;
  BenchEngineControlPtr engine;
  EngineSession session;
  BenchProgressPtr progress;
  PrepareExecutableFn prepare_executable;
  AerReader read_aer;
};

/// Runs the program once for `run`: the facts of its end, or the failed
/// outcome when it could not start. The job file and the staged program
/// never outlive the call; a dropped call kills the program's group.
boost::asio::awaitable<std::variant<RunFacts, RunOutcome>> execute_bench_run(std::shared_ptr<const BenchRunSetup> setup,
                                                                            std::shared_ptr<const PreparedRun> run);

/// SIGKILL to the process group led by `pid` (never the worker's own).
void kill_bench_process_group(pid_t pid);

}  // namespace mrvn::bench
