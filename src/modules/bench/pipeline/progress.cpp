/*
 * Keeps a job's progress behind a poisonable mutex and turns it into progress events. Each
 * function copies the state under the lock and emits only after the lock is released, and a
 * poisoned lock yields no event at all. set_bench_progress changes phase and concurrency first;
 * report_bench_progress repeats the stored copy on the context's clock.
 */
#include "modules/bench/pipeline/progress.hpp"

#include <utility>

#include "runtime/clock_ptr.hpp"

namespace mrvn::bench {

namespace {

// Returns a copy so the lock is dropped before the emit. Empty when the lock is poisoned.
std::optional<BenchProgressState> copy_of(BenchProgress& progress) {
  auto held = progress.lock();
  if (!held) return std::nullopt;
  return **held;
}

void emit(const module::ModuleContext& ctx, const BenchProgressState& s) {
  emit_benchmark_progress(ctx, s.benchmark_id, s.result_id, s.phase, s.concurrency, s.engine);
}

}  // namespace

void set_bench_progress(const module::ModuleContext& ctx, BenchProgress& progress, std::string_view phase,
                        std::optional<std::uint32_t> concurrency) {
  std::optional<BenchProgressState> now;
  if (auto held = progress.lock()) {
    (*held)->phase = std::string(phase);
    (*held)->concurrency = concurrency;
    now = **held;
  }
  if (now) emit(ctx, *now);
}

void emit_stored_progress(const module::ModuleContext& ctx, BenchProgress& progress) {
  if (auto now = copy_of(progress)) emit(ctx, *now);
}

boost::asio::awaitable<void> report_bench_progress(module::ModuleContextPtr ctx, BenchProgressPtr progress,
                                                   rt::Duration period) {
  const rt::ClockPtr clock = ctx->clock;
  for (;;) {
    // The sleep comes before the emit, so the first timed event arrives one full period after
    // start, e.g. 30 s with the default.
    co_await rt::sleep_for(clock, period);
    if (auto now = copy_of(*progress)) emit(*ctx, *now);
  }
}

}  // namespace mrvn::bench
