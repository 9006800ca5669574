// A benchmark job's cancellation state and the GPUs benchmark jobs hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/poisonable_mutex.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::bench {

/// Shared by a job's registry entry and the running job: the module writes,
/// the pipeline reads and waits on `notifier`.
struct BenchCancelState {
  /// Woken on every cancellation; a waiter tests its condition again.
  rt::WakeAll notifier;
  rt::PoisonableMutex<std::set<std::int64_t>> cancelled_results;
  std::atomic<bool> cancel_all{false};
};

using BenchCancelStatePtr = std::shared_ptr<BenchCancelState>;

/// Adds `result_id` to the cancelled runs (skipped when that lock is
/// unusable) and wakes every waiter.
void cancel_bench_run(BenchCancelState& state, std::int64_t result_id);
/// Cancels every run of the job and wakes every waiter.
void cancel_bench_job(BenchCancelState& state);
/// The whole job, or this run, is cancelled (an unusable lock: not).
bool is_run_cancelled(BenchCancelState& state, std::int64_t result_id);

/// The GPU indices held by running benchmark jobs, process-wide.
struct BenchBusyGpus {
  rt::PoisonableMutex<std::set<std::int64_t>> held;
};

using BenchBusyGpusPtr = std::shared_ptr<BenchBusyGpus>;

/// The GPUs one job holds; released (taken out of the busy set) when
/// destroyed or on `release`.
class BenchGpuGuard {
 public:
  BenchGpuGuard() = default;
  BenchGpuGuard(BenchBusyGpusPtr owner, std::vector<std::int64_t> ids) : owner_(std::move(owner)), ids_(std::move(ids)) {}
  BenchGpuGuard(BenchGpuGuard&& other) noexcept = default;
  BenchGpuGuard& operator=(BenchGpuGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
      ids_ = std::move(other.ids_);
    }
    return *this;
  }
  BenchGpuGuard(const BenchGpuGuard&) = delete;
  BenchGpuGuard& operator=(const BenchGpuGuard&) = delete;
  ~BenchGpuGuard() { release(); }

  const std::vector<std::int64_t>& ids() const { return ids_; }
  void release() noexcept;

 private:
  BenchBusyGpusPtr owner_;
  std::vector<std::int64_t> ids_;
};

/// Checks and claims `ids` under one hold of the lock: none when one of
/// them is held already or the lock is unusable.
std::optional<BenchGpuGuard> claim_bench_gpus(const BenchBusyGpusPtr& gpus, std::vector<std::int64_t> ids);

}  // namespace mrvn::bench
