/*
 * Holds a model target for writing. It gets the target's mutex from the registry, waits for it
 * while racing the operation's cancellation, and only then registers the repository's writes as
 * the worker's own. Both are packed into a TargetHold. Moving into a hold releases what it held
 * first.
 */
#include "modules/arrival/target_hold.hpp"

#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "modules/cache/weights_format.hpp"

namespace mrvn::arrival {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// This is a per-thread random bit that decides which wait is the left operand of the race below.
// That way neither the lock nor the cancellation is always listed first.
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

ArrivalError cancelled() { return ArrivalError::cancelled(std::string(cache::kTransferCancelledText)); }

}  // namespace

void TargetHold::release() {
  // self_write_ is null in a default-constructed or moved-from hold.
  if (self_write_) self_write_->release();
  self_write_.reset();
  lock_.release();
}

ArrivalResult<model_target::ModelTargetMutexPtr> target_lock(model_target::ModelTargetLockRegistry& locks,
                                                             const model_target::ModelTarget& target) {
  auto mutex = locks.get_model_target_lock(target);
  // The registry's error text becomes a plain ModuleError::failed.
  if (!mutex) return std::unexpected(module::ModuleError::failed(std::move(mutex.error())));
  return std::move(*mutex);
}

asio::awaitable<ArrivalResult<TargetHold>> hold_target(model_target::ModelTargetMutexPtr lock, std::string repo_id,
                                                       cache::SelfWriteRegistryPtr self_writes,
                                                       TransferOperationPtr operation) {
  model_target::ModelTargetHold held;
  if (!operation) {
    held = co_await model_target::lock_model_target(std::move(lock));
  } else if (operation->is_cancelled()) {
    co_return std::unexpected(cancelled());
  } else if (coin()) {
    auto won = co_await (model_target::lock_model_target(lock) || operation->wait_cancelled());
    // Here the lock is the left operand, so index 0. Any other index means the cancellation
    // finished first.
    if (won.index() != 0) co_return std::unexpected(cancelled());
    held = std::move(std::get<0>(won));
  } else {
    auto won = co_await (operation->wait_cancelled() || model_target::lock_model_target(lock));
    // Here the lock is the right operand, so it is index 1.
    if (won.index() != 1) co_return std::unexpected(cancelled());
    held = std::move(std::get<1>(won));
  }
  // Registration starts only once the lock is held, so the watcher ignores writes only from the
  // target's one writer.
  cache::RepoSelfWriteGuard self_write = cache::begin_repo_self_write(self_writes, repo_id);
  co_return TargetHold(std::move(held), std::move(self_write));
}

asio::awaitable<ArrivalResult<TargetHold>> hold_model_target(model_target::ModelTargetLockRegistryPtr locks,
                                                             model_target::ModelTarget target,
                                                             cache::SelfWriteRegistryPtr self_writes,
                                                             TransferOperationPtr operation) {
  auto lock = target_lock(*locks, target);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  co_return co_await hold_target(std::move(*lock), std::move(target.repo_id), std::move(self_writes),
                                 std::move(operation));
}

}  // namespace mrvn::arrival
