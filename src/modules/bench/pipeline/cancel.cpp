/*
 * Writers record a cancellation under a lock or in an atomic flag, then wake every waiter, who
 * checks is_run_cancelled again. claim_bench_gpus checks and inserts all the ids under one hold of
 * the lock, so two jobs cannot both claim the same GPU. The guard it returns erases those same ids
 * when released.
 */
#include "modules/bench/pipeline/cancel.hpp"

#include <utility>

namespace mrvn::bench {

void cancel_bench_run(BenchCancelState& state, std::int64_t result_id) {
  if (auto held = state.cancelled_results.lock()) (*held)->insert(result_id);
  state.notifier.notify_all();
}

void cancel_bench_job(BenchCancelState& state) {
  (void)state.cancel_all.exchange(true, std::memory_order_acq_rel);
  state.notifier.notify_all();
}

bool is_run_cancelled(BenchCancelState& state, std::int64_t result_id) {
  if (state.cancel_all.load(std::memory_order_acquire)) return true;
  auto held = state.cancelled_results.lock();
  return held && (*held)->contains(result_id);
}

void BenchGpuGuard::release() noexcept {
  if (!owner_) return;
  // If the lock is unusable the ids stay in the set, but the guard is still emptied, so a second
  // release does nothing.
  if (auto held = owner_->held.lock()) {
    for (const std::int64_t id : ids_) (*held)->erase(id);
  }
  owner_.reset();
  ids_.clear();
}

std::optional<BenchGpuGuard> claim_bench_gpus(const BenchBusyGpusPtr& gpus, std::vector<std::int64_t> ids) {
  auto held = gpus->held.lock();
  if (!held) return std::nullopt;
  for (const std::int64_t id : ids) {
    if ((*held)->contains(id)) return std::nullopt;
  }
  // Nothing is inserted unless every id was free, so a failed claim leaves the set as it was.
  for (const std::int64_t id : ids) (*held)->insert(id);
  return BenchGpuGuard(gpus, std::move(ids));
}

}  // namespace mrvn::bench
