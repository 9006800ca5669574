// A mutex for coroutines: waiting for it suspends the task, not the thread,
// and it may be held across co_await.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace mrvn::rt {

namespace detail {
struct AsyncMutexCore;
}  // namespace detail

/// Mutual exclusion between tasks; waiters get it in arrival order.
/// Thread-safe.
class AsyncMutex {
 public:
  /// Ownership of the mutex; releases it when destroyed or on `unlock()`.
  class [[nodiscard]] Guard {
   public:
    /// A guard that owns nothing.
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    bool owns_lock() const noexcept { return core_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    /// Releases the mutex now (to the oldest waiter, if any).
    void unlock();

   private:
    friend struct detail::AsyncMutexCore;
    explicit Guard(std::shared_ptr<detail::AsyncMutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::AsyncMutexCore> core_;
  };

  AsyncMutex();
  /// Waiters still suspended resume with operation_aborted. A guard may
  /// outlive the mutex.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Completes with ownership once the mutex is free and every earlier
  /// waiter had its turn. Cancellation-safe: a cancelled lock throws
  /// operation_aborted and never leaves the mutex held or a waiter
  /// stranded.
  [[nodiscard]] boost::asio::awaitable<Guard> lock();

  /// Ownership if the mutex is free and nobody waits; never waits.
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::AsyncMutexCore> core_;
};

}  // namespace mrvn::rt
