// Holding a model target while it is written: the target's lock (one
// writer per repository and store: a stage, an import) and the
// registration of the writes as the worker's own, so that the hub watcher
// ignores them. The registration ends before the lock is released.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/arrival/arrival_error.hpp"
#include "modules/arrival/transfer_operation.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_target/target_lock.hpp"

namespace mrvn::arrival {

class TargetHold {
 public:
  /// Holds nothing.
  TargetHold() = default;
  TargetHold(model_target::ModelTargetHold lock, cache::RepoSelfWriteGuard self_write)
      : lock_(std::move(lock)), self_write_(std::make_unique<cache::RepoSelfWriteGuard>(std::move(self_write))) {}
  TargetHold(TargetHold&&) noexcept = default;
  TargetHold& operator=(TargetHold&& other) noexcept {
    release();
    lock_ = std::move(other.lock_);
    self_write_ = std::move(other.self_write_);
    return *this;
  }
  ~TargetHold() { release(); }

  bool owns_lock() const noexcept { return lock_.owns_lock(); }
  /// Ends the registration, then releases the target.
  void release();

 private:
  model_target::ModelTargetHold lock_;
  std::unique_ptr<cache::RepoSelfWriteGuard> self_write_;
};

/// The lock of `target`; the registry's text ("model target lock registry
/// is unavailable") when it cannot give it.
[[nodiscard]] ArrivalResult<model_target::ModelTargetMutexPtr> target_lock(
    model_target::ModelTargetLockRegistry& locks, const model_target::ModelTarget& target);

/// Waits for `lock`, racing the cancellation of `operation` (none: waits as
/// long as it takes; neither wait is preferred), then registers the writes
/// of `repo_id` in `self_writes`. A cancelled operation never holds the
/// target: the cancelled error.
[[nodiscard]] boost::asio::awaitable<ArrivalResult<TargetHold>> hold_target(model_target::ModelTargetMutexPtr lock,
                                                                            std::string repo_id,
                                                                            cache::SelfWriteRegistryPtr self_writes,
                                                                            TransferOperationPtr operation);

/// `target_lock`, then `hold_target`.
[[nodiscard]] boost::asio::awaitable<ArrivalResult<TargetHold>> hold_model_target(
    model_target::ModelTargetLockRegistryPtr locks, model_target::ModelTarget target,
    cache::SelfWriteRegistryPtr self_writes, TransferOperationPtr operation);

}  // namespace mrvn::arrival
