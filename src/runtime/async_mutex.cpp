/*
 * Builds the coroutine mutex on a shared core that holds the locked flag and a queue of suspended
 * waiters, both guarded by the core's mutex. A guard keeps the core alive and releases it when
 * destroyed. On release, ownership goes straight to the oldest waiter without clearing the flag,
 * so no newcomer can take it first. `lock` tries once and otherwise suspends on the queue,
 * rechecking before it sleeps.
 */
#include "runtime/async_mutex.hpp"

#include "runtime/detail/wait_list.hpp"

namespace mrvn::rt {

namespace detail {

struct AsyncMutexCore : WaitCore, std::enable_shared_from_this<AsyncMutexCore> {
  bool locked = false;
  // Ownership passes straight to the oldest waiter on unlock.
  WaitList<NoData, AsyncMutex::Guard> waiters;

  AsyncMutex::Guard grant() { return AsyncMutex::Guard(shared_from_this()); }

  // Needs the core's mutex held. It refuses while anyone waits, which keeps arrival order.
  std::optional<AsyncMutex::Guard> try_acquire_locked() {
    if (locked || !waiters.empty()) return std::nullopt;
    locked = true;
    return grant();
  }

  void release() {
    WaitList<NoData, AsyncMutex::Guard>::WaiterPtr next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        // Cleared only when nobody waits; a handover leaves it set.
        locked = false;
        return;
      }
      next = waiters.pop_front();
    }
    // If the completion is dropped unrun, the guard it carries releases
    // the mutex again.
    next->complete({}, grant());
  }
};

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Releases what this guard held before it takes over the other's ownership.
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Moving the core out first leaves the guard empty, so a second unlock, or the destructor, does
  // nothing.
  if (auto core = std::move(core_)) core->release();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::AsyncMutexCore>()) {}

AsyncMutex::~AsyncMutex() { detail::abort_all(*core_, core_->waiters); }

namespace {

std::optional<AsyncMutex::Guard> try_acquire(detail::AsyncMutexCore& core) {
  std::lock_guard lock(core.mutex);
  return core.try_acquire_locked();
}

boost::asio::awaitable<AsyncMutex::Guard> acquire(std::shared_ptr<detail::AsyncMutexCore> core) {
  if (std::optional<AsyncMutex::Guard> guard = try_acquire(*core)) co_return std::move(*guard);
  // Calls the locked variant, so it relies on being run with the core's mutex held.
  auto try_now = [raw = core.get()]() -> std::optional<std::tuple<AsyncMutex::Guard>> {
    if (std::optional<AsyncMutex::Guard> guard = raw->try_acquire_locked()) {
      return std::tuple<AsyncMutex::Guard>(std::move(*guard));
    }
    return std::nullopt;
  };
  co_return co_await detail::suspend_on(core, &core->waiters, try_now);
}

}  // namespace

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return acquire(core_); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return try_acquire(*core_); }

}  // namespace mrvn::rt
