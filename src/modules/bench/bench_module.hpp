// The bench module: signed benchmark jobs run against launched engines.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/bench/pipeline/cancel.hpp"
#include "modules/bench/pipeline/pipeline.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::bench {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 3> kBenchCommands = {
    "cmd:run_benchmark",
    "cmd:cancel_benchmark",
    "cmd:cancel_benchmark_session",
};

inline constexpr std::string_view kBenchAvailableDetail = "signing key present; bench binary verified before every exec";
inline constexpr std::string_view kBenchNoKeyDetail =
    "unavailable: no MRVN_UPDATE_PUBKEY embedded — cannot verify the bench binary";
inline constexpr rt::Duration kBenchShutdownLimit = std::chrono::seconds(35);

/// What one session's module is built with.
struct BenchModuleSetup {
  /// The release-signing key the build embeds (none: the module is
  /// unavailable and no program ever runs).
  std::optional<std::string> signing_key;
  /// The GPUs benchmark jobs hold, process-wide.
  Required<BenchBusyGpus> busy_gpus;
  /// What the jobs run with (the session's: the engine launched through its
  /// staging module).
  Required<const BenchPipelineServices> pipeline;
  rt::Duration shutdown_limit = kBenchShutdownLimit;
  /// The clock of the shutdown's wait for the jobs.
  Required<rt::Clock> clock;
};

/// A new module with a fresh, empty run registry.
module::WorkerModulePtr new_bench_module(BenchModuleSetup setup);

}  // namespace mrvn::bench
