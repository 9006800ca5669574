// A std::mutex around a value that becomes poisoned when an exception
// leaves a critical section, so that process-wide tables can report
// themselves unavailable instead of serving half-updated data.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace mrvn::rt {

/// The value was left by an exception in the middle of an update.
struct Poisoned {
  std::string to_string() const { return "lock poisoned"; }
  friend bool operator==(const Poisoned&, const Poisoned&) = default;
};

/// Why `PoisonableMutex::try_lock` gave nothing.
enum class TryLockError : std::uint8_t { WouldBlock, Poisoned };

/// Guards a T. Critical sections are short and never span a co_await.
template <class T>
class PoisonableMutex {
 public:
  /// Access to the value while the mutex is held. Destroyed by an exception
  /// unwinding through its scope, it poisons the mutex.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit PoisonableMutex(A&&... args) : value_(std::forward<A>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  /// Waits for the mutex; Poisoned (and the mutex released) when poisoned.
  [[nodiscard]] std::expected<Guard, Poisoned> lock() {
    std::unique_lock lock(mutex_);
    if (is_poisoned()) return std::unexpected(Poisoned{});
    return Guard(*this, std::move(lock));
  }

  /// Waits for the mutex and gives the value whether poisoned or not.
  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(*this, std::unique_lock(mutex_)); }

  /// Takes the mutex only if it is free right now; never blocks.
  [[nodiscard]] std::expected<Guard, TryLockError> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(TryLockError::WouldBlock);
    if (is_poisoned()) return std::unexpected(TryLockError::Poisoned);
    return Guard(*this, std::move(lock));
  }

  /// Runs `fn(value)` under the mutex and gives its result; Poisoned when
  /// the mutex is poisoned (fn does not run). An exception from fn poisons
  /// the mutex and propagates.
  template <class F>
  [[nodiscard]] auto with_lock(F&& fn) -> std::expected<std::remove_cvref_t<std::invoke_result_t<F&, T&>>, Poisoned> {
    using R = std::remove_cvref_t<std::invoke_result_t<F&, T&>>;
    std::expected<Guard, Poisoned> guard = lock();
    if (!guard) return std::unexpected(guard.error());
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn, **guard);
      return {};
    } else {
      return R(std::invoke(fn, **guard));
    }
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace mrvn::rt
