/*
 * Hands out one asynchronous mutex per model target. The registry keeps only weak references,
 * pruned on each lookup. A hold pairs the mutex handle with its guard, so the mutex outlives the
 * lock it carries.
 */
#include "modules/model_target/target_lock.hpp"

#include <stdexcept>

namespace mrvn::model_target {

std::string model_target_lock_key(const ModelTarget& target) {
  // The NUL byte separates the store word from the repository id.
  std::string key = target.store == ModelTargetStore::Primary ? "primary" : "shared";
  key.push_back('\0');
  key += target.repo_id;
  return key;
}

void ModelTargetHold::release() {
  // The guard is cleared before the handle, so the unlock happens while this hold still keeps the
  // mutex alive.
  guard_ = rt::AsyncMutex::Guard();
  mutex_.reset();
}

boost::asio::awaitable<ModelTargetHold> lock_model_target(ModelTargetMutexPtr mutex) {
  auto guard = co_await mutex->lock();
  co_return ModelTargetHold(std::move(mutex), std::move(guard));
}

std::optional<ModelTargetHold> try_lock_model_target(const ModelTargetMutexPtr& mutex) {
  auto guard = mutex->try_lock();
  if (!guard) return std::nullopt;
  return ModelTargetHold(mutex, std::move(*guard));
}

std::expected<ModelTargetMutexPtr, std::string> ModelTargetLockRegistry::get_model_target_lock(
    const ModelTarget& target) {
  auto table = table_.lock();
  // After the table's lock is poisoned, every lookup reports the registry as unavailable.
  if (!table) return std::unexpected(std::string(kTargetLockRegistryUnavailable));
  auto& entries = **table;
  std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
  std::string key = model_target_lock_key(target);
  if (auto it = entries.find(key); it != entries.end()) {
    // Any live handle of an equal target gets the same mutex. An expired entry is replaced by a
    // fresh one.
    if (auto live = it->second.lock()) return live;
  }
  auto fresh = std::make_shared<rt::AsyncMutex>();
  entries[std::move(key)] = fresh;
  return fresh;
}

std::size_t ModelTargetLockRegistry::live_entries() {
  auto table = table_.lock_ignoring_poison();
  std::size_t n = 0;
  for (const auto& [key, weak] : *table) n += weak.expired() ? 0 : 1;
  return n;
}

void ModelTargetLockRegistry::poison_for_test() {
  // The throw inside with_lock leaves the table's lock poisoned; the exception is swallowed here.
  try {
    (void)table_.with_lock([](auto&) -> int { throw std::runtime_error("poison"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace mrvn::model_target
