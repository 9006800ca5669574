// A benchmark job's progress as the controller sees it: the state the
// pipeline updates and the task that repeats it every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/bench/wire/messages.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::bench {

inline constexpr rt::Duration kProgressPeriod = std::chrono::seconds(30);

struct BenchProgressState {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string phase;
  std::optional<std::uint32_t> concurrency;
  std::optional<EngineEndpoint> engine;
};

using BenchProgress = rt::PoisonableMutex<BenchProgressState>;
using BenchProgressPtr = std::shared_ptr<BenchProgress>;

/// Stores the phase and concurrency and emits one progress event with the
/// stored run, the engine endpoint when known. A poisoned lock: nothing.
void set_bench_progress(const module::ModuleContext& ctx, BenchProgress& progress, std::string_view phase,
                        std::optional<std::uint32_t> concurrency);

/// Emits the stored progress as it is.
void emit_stored_progress(const module::ModuleContext& ctx, BenchProgress& progress);

/// Emits the stored progress every `period` of the context's clock (the
/// first tick is skipped). Runs until aborted.
boost::asio::awaitable<void> report_bench_progress(module::ModuleContextPtr ctx, BenchProgressPtr progress,
                                                   rt::Duration period = kProgressPeriod);

}  // namespace mrvn::bench
