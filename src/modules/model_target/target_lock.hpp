// One writer per cached model at a time: every writer of a model target
// (a stage, an import) asks the registry for the target's asynchronous
// mutex and holds it while it inspects or changes the target.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::model_target {

inline constexpr std::string_view kTargetLockRegistryUnavailable = "model target lock registry is unavailable";

enum class ModelTargetStore : std::uint8_t { Primary = 0, Shared = 1 };

struct ModelTarget {
  std::string repo_id;
  ModelTargetStore store = ModelTargetStore::Primary;
  friend bool operator==(const ModelTarget&, const ModelTarget&) = default;
};

/// "primary" or "shared", a NUL byte, then the repository id.
std::string model_target_lock_key(const ModelTarget& target);

using ModelTargetMutexPtr = std::shared_ptr<rt::AsyncMutex>;

/// Holding a target: keeps the mutex alive and owned until dropped.
/// Movable; an empty hold owns nothing.
class ModelTargetHold {
 public:
  ModelTargetHold() = default;
  ModelTargetHold(ModelTargetMutexPtr mutex, rt::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  ModelTargetHold(ModelTargetHold&&) noexcept = default;
  ModelTargetHold& operator=(ModelTargetHold&&) noexcept = default;

  bool owns_lock() const noexcept { return guard_.owns_lock(); }
  explicit operator bool() const noexcept { return owns_lock(); }
  /// Releases the target now.
  void release();

 private:
  ModelTargetMutexPtr mutex_;
  rt::AsyncMutex::Guard guard_;  // declared last: released before the mutex handle
};

/// Waits for `mutex` (cancellation-safe: a cancelled wait never holds it).
[[nodiscard]] boost::asio::awaitable<ModelTargetHold> lock_model_target(ModelTargetMutexPtr mutex);
/// The target if nobody holds or waits for it; never waits.
std::optional<ModelTargetHold> try_lock_model_target(const ModelTargetMutexPtr& mutex);

/// The table from lock key to a weak reference of its mutex; a mutex lives
/// as long as some writer holds a handle of it. Thread-safe.
class ModelTargetLockRegistry {
 public:
  /// The mutex of `target` (the same one for every live handle of an equal
  /// target), or "model target lock registry is unavailable". Never waits
  /// on the mutex itself. Prunes dead entries on every call.
  [[nodiscard]] std::expected<ModelTargetMutexPtr, std::string> get_model_target_lock(const ModelTarget& target);

  /// Live entries (for tests and diagnostics).
  std::size_t live_entries();

  /// Makes every later call fail as unavailable, as after a holder of the
  /// table's lock failed.
  void poison_for_test();

 private:
  rt::PoisonableMutex<std::map<std::string, std::weak_ptr<rt::AsyncMutex>>> table_;
};

using ModelTargetLockRegistryPtr = std::shared_ptr<ModelTargetLockRegistry>;

}  // namespace mrvn::model_target
